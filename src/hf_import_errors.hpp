// Markers of the Hub dataset import.
#pragma once

#include "platform/error.hpp"

namespace vostrel_core::hf_import {

class HfImportNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted Hugging Face import plan identity does not match"; }
    std::string debug() const override { return "HfImportNotAuthorizedError"; }
};

}  // namespace vostrel_core::hf_import
