// Unnormalised type-II discrete cosine transform on doubles.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vostrel_core::image {

// X[k] = sum over n of x[n] * cos(pi * k * (2n + 1) / (2N)), no scale factor,
// so X[0] is the plain sum. A plan for one length; not shared between threads.
class Dct2 {
public:
    explicit Dct2(std::size_t length);
    std::size_t length() const { return n_; }
    // Transforms data (exactly length() values) in place.
    void process(std::span<double> data);

private:
    std::size_t n_;
    std::vector<double> table_;  // row k holds the n cosines of output k
    std::vector<double> scratch_;
};

}  // namespace vostrel_core::image
