// Option value kinds shared by the commands' option tables.
#pragma once

#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "commands/numbertext.h"

namespace vq {

namespace po = boost::program_options;

// What every number option's value kind is, so that a test can find one that is not.
class NumberOption {
public:
    virtual ~NumberOption() = default;
};

template <class T>
struct NumberElement {
    using type = T;
};
template <class T>
struct NumberElement<std::vector<T>> {
    using type = T;
};

// A number option, or a list of numbers. Every word must pass isNumberText before the option
// library converts it, and is refused with the library's own error for a bad value otherwise.
template <class T>
class NumberValue : public po::typed_value<T>, public NumberOption {
public:
    explicit NumberValue(T* store) : po::typed_value<T>(store) {}

    void xparse(boost::any& valueStore, const std::vector<std::string>& tokens) const override
    {
        for (const std::string& token : tokens) {
            if (!isNumberText<typename NumberElement<T>::type>(token))
                throw po::invalid_option_value(token);
        }
        po::typed_value<T>::xparse(valueStore, tokens);
    }
};

template <class T>
NumberValue<T>* numberValue(T* store)
{
    return new NumberValue<T>(store);
}

} // namespace vq
