// The one way the configuration's interface methods turn an exception into
// an answer, so that no exception leaves the module and every lock or flag
// held in a scoped guard is undone on the way out:
//
//   HRESULT CvlsCfgConfiguration::GetURL(WCHAR** url) {
//       return vls_config::Guarded(kSigGetURL, [&] { ... return hr; });
//   }
//
// std::bad_alloc gives the out-of-memory report with the signature and
// E_OUTOFMEMORY; a foundation exception gives its code; anything else is
// traced as an error and gives E_UNEXPECTED.
#pragma once

#include <utility>

#include "vls/vlsCom.h"

namespace vls_config {

// Called inside a catch block only.
HRESULT HResultFromCurrentException(const char* signature) noexcept;

template <class Body>
HRESULT Guarded(const char* signature, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return HResultFromCurrentException(signature);
    }
}

}  // namespace vls_config
