/*
 * Gives the API server's security context its key pair at start-up. install() picks one of three
 * ways: without paths it generates a pair in memory, with both files absent it generates one and
 * saves it, and with both files open it reads them and hands the texts to the context. save()
 * writes the context's pair as PEM into memory and passes each text to writeFile(), key first, and
 * takes the key back if the certificate cannot be written. Nothing is shared between calls, and
 * the key text read from disk lives in a WipedText.
 */
#include "apisocket/src/apikeyfiles.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cerrno>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/errortext.h"
#include "arch/file.h"
#include "arch/log.h"

namespace vq {

namespace {

// A certificate is public, so others may read it; the key file goes through openPrivateFile()
// instead.
constexpr u32 CERTIFICATE_MODE = 0644;
// Upper bound of one readAt() request; readWhole() loops for the rest.
constexpr u64 MAX_READ = 2147483647;

// install() chooses its log line by this value, and only KeyOpen_NotFound can lead to a new pair
// being generated.
enum KeyOpen { KeyOpen_Ok, KeyOpen_NotFound, KeyOpen_NotPrivate, KeyOpen_Failed };

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Key texts are wiped wherever they end, also on the failure paths.
class WipedText {
public:
    WipedText() = default;
    ~WipedText() { wipe(); }
    // A copy would be a second key text to keep track of, so copying is ruled out.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    // Cleansing comes before clear(), which only sets the length to zero and leaves the bytes in
    // the buffer. Calling it again on an empty text does nothing.
    void wipe() {
        if (!mText.empty())
            OPENSSL_cleanse(mText.data(), mText.size());
        mText.clear();
    }
    std::string& text() { return mText; }

private:
    std::string mText;
};

// A bare name such as "key.pem" has no parent path and yields ".", so the directory can still be
// opened for syncing.
std::string parentDirectory(const std::string& path) {
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Call it directly after the failure: when the file recorded no error of its own, the text comes
// from errno, which later calls may change.
std::string errorOf(const w4::File& file) {
    return w4::systemErrorText(file.lastError() ? file.lastError() : errno);
}

// With checkPermissions the open goes through openPrivateFile(), which can also report a file that
// is not private. Without it, only absence is told apart from other failures.
KeyOpen openKey(w4::File* file, const std::string& path, bool checkPermissions) {
    if (!checkPermissions) {
        if (file->open(path, w4::File::Access_Read, w4::File::Disposition_OpenExisting))
            return KeyOpen_Ok;
        return file->status() == w4::File::Status_NotFound ? KeyOpen_NotFound : KeyOpen_Failed;
    }
    const int rc = w4::openPrivateFile(file, path, w4::File::Access_Read,
                                       w4::File::Disposition_OpenExisting);
    if (rc == w4::PrivateFile_Ok)
        return KeyOpen_Ok;
    // ELOOP has to be tested before status(), or a symbolic link would end up as a plain failure
    // with no hint at the key file.
    if (rc == w4::PrivateFile_NotPrivate || file->lastError() == ELOOP)
        return KeyOpen_NotPrivate;  // a symbolic link in the key's place is not ours either
    return file->status() == w4::File::Status_NotFound ? KeyOpen_NotFound : KeyOpen_Failed;
}

bool readWhole(w4::File& file, std::string* out) {
    u64 size = 0;
    if (!file.size(&size))
        return false;
    // Sized once, before the first read. Growing the string later would leave pieces of a key text
    // in freed blocks that WipedText cannot reach.
    out->assign(size, '\0');
    u64 done = 0;
    while (done < size) {
        const u64 want = size - done < MAX_READ ? size - done : MAX_READ;
        u64 got = 0;
        // Zero bytes before the expected end mean the file became shorter since size() was asked;
        // a partial text is not accepted.
        if (!file.readAt(done, out->data() + done, want, &got) || got == 0)
            return false;
        done += got;
    }
    return true;
}

// A "<path>.tmp" left by an interrupted save is removed, unless another writer holds it.
bool removeLeftover(const std::string& temp, std::string* error) {
    w4::File held;
    // The open only tests for another holder without waiting. Other failures, such as no such
    // file, are passed over here because the delete below decides. On success held stays in scope
    // during the delete.
    if (!held.open(temp, w4::File::Access_Read, w4::File::Disposition_OpenExisting,
                   w4::File::FileFlag_Exclusive | w4::File::FileFlag_NonBlocking)) {
        if (held.lastError() == EWOULDBLOCK) {
            *error = "another writer holds \"" + temp + "\"";
            return false;
        }
    }
    // deleteFile unlinks a symbolic link itself, never what it points to.
    if (!w4::deleteFile(temp) && errno != ENOENT && errno != ENOTDIR) {
        *error = w4::errnoText();
        return false;
    }
    return true;
}

// One file written like a state file: "<path>.tmp", fsync, rename, directory fsync.
bool writeFile(const std::string& path, const char* data, u64 size, bool privateKey,
               std::string* error) {
    // The temporary file lies beside its target, so the rename stays within one directory.
    const std::string temp = path + ".tmp";
    if (!removeLeftover(temp, error))
        return false;
    w4::File file;
    // Both branches insist on creating the file, so a name that reappears after removeLeftover()
    // is a failure and is not written through.
    const bool opened =
        privateKey ? w4::openPrivateFile(&file, temp, w4::File::Access_Write,
                                         w4::File::Disposition_CreateNew) == w4::PrivateFile_Ok
                   : file.open(temp, w4::File::Access_Write, w4::File::Disposition_CreateNew,
                               w4::File::FileFlag_Exclusive, CERTIFICATE_MODE);
    if (!opened) {
        *error = errorOf(file);
        return false;
    }
    // The data must be synced before the rename, or a crash could leave the final name on
    // incomplete contents. The error text is taken before the clean-up calls, which may change
    // errno.
    if (!file.write(data, size) || !file.sync() || !file.close()) {
        *error = errorOf(file);
        (void)file.close();        // already failing
        (void)w4::deleteFile(temp);  // as above
        return false;
    }
    if (!w4::moveFile(temp, path, error)) {
        (void)w4::deleteFile(temp);  // already failing
        return false;
    }
    // The rename itself lasts through a crash only once the directory is synced. By now an earlier
    // file at path has been replaced, so the delete below does not bring it back.
    if (!w4::syncDirectory(parentDirectory(path))) {
        *error = w4::errnoText();
        (void)w4::deleteFile(path);  // not durable: the caller treats it as not written
        return false;
    }
    return true;
}

// A failed generation may have changed the context halfway; createSslContext() frees what it holds
// and starts again with neither key nor certificate.
bool generate(APISecurityContext& context) {
    if (context.generateSelfSigned())
        return true;
    (void)context.createSslContext();  // start-up fails either way; leave a clean context
    QV_LOG_ERROR("Failed to generate SSL key and certificate.");
    return false;
}

} // namespace

bool APIKeyFiles::save(const APISecurityContext& context, const std::string& keyPath,
                       const std::string& certificatePath, std::string* failedPath,
                       std::string* error) {
    *failedPath = keyPath;
    // The secure-heap BIO clears its buffer when freed.
    BioPtr keyBio(BIO_new(BIO_s_secmem()));
    BioPtr certBio(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments make the key PEM unencrypted, which lets install()
    // read it at the next start without a passphrase.
    if (!keyBio || !certBio || !context.privateKey() || !context.certificate() ||
        PEM_write_bio_PKCS8PrivateKey(keyBio.get(), context.privateKey(), nullptr, nullptr, 0,
                                      nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certBio.get(), context.certificate()) != 1) {
        *error = APISecurityContext::lastErrorText();
        return false;
    }
    // BIO_get_mem_data() gives a pointer into the BIO, not a copy, so both BIOs must live until
    // the writes below are done.
    char* keyData = nullptr;
    const long keySize = BIO_get_mem_data(keyBio.get(), &keyData);
    char* certData = nullptr;
    const long certSize = BIO_get_mem_data(certBio.get(), &certData);
    // *failedPath already names the key file, so this return needs no further assignment.
    if (!writeFile(keyPath, keyData, static_cast<u64>(keySize), true, error))
        return false;
    if (!writeFile(certificatePath, certData, static_cast<u64>(certSize), false, error)) {
        *failedPath = certificatePath;
        // A key without its certificate would stop every later start.
        (void)w4::deleteFile(keyPath);
        (void)w4::syncDirectory(parentDirectory(keyPath));
        return false;
    }
    return true;
}

bool APIKeyFiles::install(APISecurityContext& context, const Config& config) {
    const std::string& keyPath = config.privateKeyPath;
    const std::string& certPath = config.certificatePath;
    // True when exactly one path is given; both or neither pass on.
    if (keyPath.empty() != certPath.empty()) {
        QV_LOG_ERROR("Failed to load SSL keys: must specify either both SSL key and certificate.");
        return false;
    }
    if (keyPath.empty()) {
        if (!config.generateKeys) {
            QV_LOG_ERROR("Failed to load SSL keys: no files specified.");
            return false;
        }
        QV_LOG_INFO("Generating API security keys.");
        return generate(context);
    }

    w4::File keyFile;
    // Both files are tried before anything is decided, since generating is allowed only if both
    // are absent.
    const KeyOpen key = openKey(&keyFile, keyPath, config.checkKeyPermissions);
    w4::File certFile;
    const bool certOpen =
        certFile.open(certPath, w4::File::Access_Read, w4::File::Disposition_OpenExisting);
    const bool certMissing = !certOpen && certFile.status() == w4::File::Status_NotFound;
    if (key != KeyOpen_Ok || !certOpen) {
        // With just one of the two absent, start-up fails, so an existing key or certificate is
        // not overwritten by a new pair.
        if (key == KeyOpen_NotFound && certMissing) {
            if (!config.generateKeys) {
                QV_LOG_ERROR("Failed to load SSL keys: SSL key and certificate files not found.");
                return false;
            }
            QV_LOG_INFO("Generating API security keys.");
            if (!generate(context))
                return false;
            std::string failedPath;
            std::string error;
            // The context already holds the generated pair, so a failed save costs only its
            // persistence and the server still starts.
            if (!save(context, keyPath, certPath, &failedPath, &error)) {
                QV_LOG_ERROR("Failed to save API security keys to \"%s\": %s. The keys live in "
                             "memory only and are generated again at the next start.",
                             failedPath.c_str(), error.c_str());
                return true;
            }
            QV_LOG_INFO("New API security keys saved to \"%s\" and \"%s\".", certPath.c_str(),
                        keyPath.c_str());
            return true;
        }
        if (key == KeyOpen_NotPrivate)
            QV_LOG_ERROR("Incorrect permissions on private key file: \"%s\"", keyPath.c_str());
        else if (key == KeyOpen_NotFound)
            QV_LOG_ERROR("Failed to load SSL key file: file not found.");
        else if (certMissing)
            QV_LOG_ERROR("Failed to load SSL certificate file: file not found.");
        // Also the only message when a file exists but cannot be opened for another reason.
        QV_LOG_ERROR("Failed to load SSL keys.");
        return false;
    }

    WipedText keyText;
    std::string certText;
    if (!readWhole(keyFile, &keyText.text()) || !readWhole(certFile, &certText)) {
        keyText.wipe();
        QV_LOG_ERROR("Failed to read SSL keys.");
        return false;
    }
    (void)keyFile.close();  // read-only: everything has arrived
    (void)certFile.close();
    const bool installed = context.setKeyAndCertificate(keyText.text(), certText);
    // Wiped as soon as the context has parsed it, whatever the result; the destructor covers the
    // other ways out.
    keyText.wipe();
    if (!installed) {
        QV_LOG_ERROR("Failed to set SSL keys.");
        return false;
    }
    QV_LOG_INFO("API security keys loaded from \"%s\" and \"%s\".", certPath.c_str(),
                keyPath.c_str());
    return true;
}

} // namespace vq
