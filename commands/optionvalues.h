// Option value kinds shared by the commands' option tables.
#pragma once

#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace vq {

namespace po = boost::program_options;

// An unsigned number option. The option library converts "-1" to the type's largest value
// (strtoul's rule); a port or count given as a negative number is refused here instead.
template <class T>
class UnsignedValue : public po::typed_value<T> {
public:
    explicit UnsignedValue(T* store) : po::typed_value<T>(store) {}

    void xparse(boost::any& valueStore, const std::vector<std::string>& tokens) const override
    {
        for (const std::string& token : tokens) {
            if (token.find('-') != std::string::npos)
                throw po::invalid_option_value(token);
        }
        po::typed_value<T>::xparse(valueStore, tokens);
    }
};

template <class T>
UnsignedValue<T>* unsignedValue(T* store)
{
    return new UnsignedValue<T>(store);
}

} // namespace vq
