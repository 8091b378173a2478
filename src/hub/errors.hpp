// Markers of the Hub dataset import.
#pragma once

#include "core/errors.hpp"

namespace vostrel_core::hub {

class HfImportNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted Hugging Face import plan identity does not match"; }
};

}  // namespace vostrel_core::hub
