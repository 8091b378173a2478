// A consumer that records what a tabular reader hands over and can refuse
// the header list or the n-th row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::testing {

struct RecordingConsumer {
    std::vector<std::vector<std::string>> header_calls;
    std::vector<json::Value> rows;
    bool refuse_headers = false;
    std::size_t refuse_row = 0;  // 1-based; 0 never

    Status headers(const prepare::HeaderList& names) {
        header_calls.push_back(names);
        if (refuse_headers) return make_error("consumer refused the headers");
        return {};
    }
    Status row(json::Value value) {
        rows.push_back(std::move(value));
        if (rows.size() == refuse_row) return make_error("consumer refused row " + std::to_string(refuse_row));
        return {};
    }
};

// The failure as the reader's own data error: its one message, no cause.
inline std::string data_error_text(const Status& status) {
    if (status.ok()) return "<ok>";
    const Error& e = status.error();
    if (!e.is<prepare::PrepareInvalidDataError>() || e.links().size() != 1)
        return "<not a bare data error> " + e.render();
    return e.render();
}

// A refusal of row 3, then of the header list, each ends the stream at once
// and comes back unchanged. `stream(consumer)` runs one reader over a source
// of more than three rows.
template <class Stream>
void expect_refusals_end_stream(Stream&& stream) {
    RecordingConsumer refuse_row;
    refuse_row.refuse_row = 3;
    Status status = stream(refuse_row);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().render(), "consumer refused row 3");
    EXPECT_EQ(refuse_row.rows.size(), 3u);

    RecordingConsumer refuse_headers;
    refuse_headers.refuse_headers = true;
    status = stream(refuse_headers);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().render(), "consumer refused the headers");
    EXPECT_TRUE(refuse_headers.rows.empty());
}

}  // namespace vostrel_core::testing
