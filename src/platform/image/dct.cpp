#include "platform/image/dct.hpp"

#include <cmath>
#include <numbers>

namespace vostrel_core::image {

Dct2::Dct2(std::size_t length) : n_(length), table_(length * length), scratch_(length) {
    // The angle pi * m / (2N) with m = k(2n+1) reduced modulo 4N keeps the
    // cosine arguments small and exact.
    const std::size_t period = 4 * n_;
    for (std::size_t k = 0; k < n_; ++k)
        for (std::size_t n = 0; n < n_; ++n) {
            std::size_t m = (k * (2 * n + 1)) % period;
            table_[k * n_ + n] = std::cos(std::numbers::pi * static_cast<double>(m) / static_cast<double>(2 * n_));
        }
}

void Dct2::process(std::span<double> data) {
    for (std::size_t k = 0; k < n_; ++k) {
        const double* c = table_.data() + k * n_;
        double sum = 0.0;
        for (std::size_t n = 0; n < n_; ++n) sum += data[n] * c[n];
        scratch_[k] = sum;
    }
    for (std::size_t k = 0; k < n_; ++k) data[k] = scratch_[k];
}

}  // namespace vostrel_core::image
