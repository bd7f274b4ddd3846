// The binding's failure report: an SDK result code with the operation that got it. The module
// turns it into the qvtof.Error subclass of that code.
#pragma once

#include <stdexcept>
#include <string>

#include "qvtof/Types.h"

namespace qvtofpy {

class SdkError : public std::runtime_error {
public:
    SdkError(vsk::Result code, const std::string& message) : std::runtime_error(message), result(code) {}
    const vsk::Result result;
};

// Throws SdkError for anything but RES_SUCCESS, naming `what` failed and how.
inline void check(vsk::Result r, const std::string& what) {
    if (r != vsk::RES_SUCCESS) {
        throw SdkError(r, what + " failed: " + vsk::resultName(r));
    }
}

} // namespace qvtofpy
