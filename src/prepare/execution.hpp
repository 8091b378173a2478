// The preparation execution: a tabular consumer that applies the recipe's
// steps to each row, checks its key, writes it as one compact JSON line and
// hashes and counts what it writes. The plan runs it over a sink that keeps
// nothing; the apply over the temporary output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/value.hpp"
#include "prepare/prepare_source.hpp"
#include "prepare/recipe.hpp"
#include "prepare/steps.hpp"
#include "records/lines.hpp"

namespace vostrel_core::prepare {

inline constexpr std::uint64_t kMaxPrepareRows = 5000000;
// A prepared row is one line of a JSONL dataset.
inline constexpr std::size_t kMaxPreparedRowBytes = records::kMaxLineBytes;

struct PrepareExecutionSummary {
    std::string output_content_id;
    std::uint64_t source_rows = 0;
    std::uint64_t output_rows = 0;
    std::uint64_t filtered_rows = 0;
    std::uint64_t duplicate_rows = 0;
    bool operator==(const PrepareExecutionSummary&) const = default;
};

// Writes nothing.
struct DiscardWriter {
    Status write(std::string_view) { return {}; }
    Status flush() { return {}; }
};

// Buffered writes to an open file.
class FileWriter {
public:
    explicit FileWriter(const fs::Fd& fd) : fd_(&fd) { buffer_.reserve(kBuffer); }
    Status write(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > kBuffer) TRY(flush());
        if (bytes.size() >= kBuffer) return fs::write_all(*fd_, bytes);
        buffer_.append(bytes);
        return {};
    }
    Status flush() {
        if (buffer_.empty()) return {};
        TRY(fs::write_all(*fd_, buffer_));
        buffer_.clear();
        return {};
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    const fs::Fd* fd_;
    std::string buffer_;
};

// Everything of an execution that does not depend on its writer.
class ExecutionCore {
public:
    explicit ExecutionCore(const PrepareRecipe& recipe);

    Status headers(const HeaderList& headers);
    // The row's line (with its line feed) in `line`, or nothing when a step
    // dropped it.
    Result<bool> process(json::Value row, std::string& line);
    Result<PrepareExecutionSummary> finish() const;

private:
    const PrepareRecipe& recipe_;
    std::vector<StepState> states_;
    DigestSet seen_ids_;
    core::ContentIdHasher hash_{core::kPreparedOutput};
    bool schema_seen_ = false;
    std::uint64_t source_rows_ = 0;
    std::uint64_t output_rows_ = 0;
    std::uint64_t filtered_rows_ = 0;
    std::uint64_t duplicate_rows_ = 0;
};

template <class W>
class PrepareExecution {
public:
    PrepareExecution(const PrepareRecipe& recipe, W& writer) : core_(recipe), writer_(&writer) {}

    Status headers(const HeaderList& headers) { return core_.headers(headers); }
    Status row(json::Value row) {
        if (!TRY(core_.process(std::move(row), line_))) return {};
        return writer_->write(line_);
    }
    Result<PrepareExecutionSummary> finish() {
        TRY(writer_->flush());
        return core_.finish();
    }

private:
    ExecutionCore core_;
    W* writer_;
    std::string line_;
};

// Streams the source through an execution over the writer and finishes it.
template <class W>
Result<PrepareExecutionSummary> run_execution(const ResolvedPrepareSource& source, const PrepareRecipe& recipe,
                                              W& writer) {
    PrepareExecution<W> execution(recipe, writer);
    TRY(ResolvedPrepareSource::stream_with_generated_id(source, execution, recipe.generated_source_id));
    return execution.finish();
}

// The dry run: the predicted output identity and counts.
Result<PrepareExecutionSummary> execute(const ResolvedPrepareSource& source, const PrepareRecipe& recipe);

}  // namespace vostrel_core::prepare
