// Runs a fuzz target over saved inputs without libFuzzer: every regular file named on the
// command line, and every regular file below each directory named there (in name order, so a
// failure always shows at the same place). Each input gets a heap buffer of exactly its size,
// so a read past its end is caught by a sanitizer build.
//
//   fuzz_json fuzz/corpus/json [more files or directories]
//
// Exits 0 after running at least one input; 1 when nothing could be read. A target that
// crashes takes the process down, and the name printed last is the input that did it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = boost::filesystem;

bool readInput(const fs::path& path, std::vector<char>* out) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void collect(const fs::path& path, std::vector<fs::path>* inputs) {
    boost::system::error_code ec;
    if (fs::is_directory(path, ec)) {
        std::vector<fs::path> found;
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (fs::is_regular_file(it->path(), ec))
                found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        inputs->insert(inputs->end(), found.begin(), found.end());
    } else if (fs::is_regular_file(path, ec)) {
        inputs->push_back(path);
    } else {
        std::fprintf(stderr, "fuzz driver: no such file or directory: %s\n",
                     path.string().c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], &inputs);

    size_t ran = 0;
    std::vector<char> bytes;
    for (const fs::path& path : inputs) {
        if (!readInput(path, &bytes)) {
            std::fprintf(stderr, "fuzz driver: cannot read %s\n", path.string().c_str());
            return 1;
        }
        std::fprintf(stderr, "fuzz driver: %s (%zu bytes)\n", path.string().c_str(),
                     bytes.size());
        // An exact-size copy: the vector's spare capacity would hide overreads.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
        if (!bytes.empty())
            std::memcpy(copy.get(), bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
        ++ran;
    }
    std::fprintf(stderr, "fuzz driver: ran %zu inputs\n", ran);
    return ran > 0 ? 0 : 1;
}
