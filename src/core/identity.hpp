// Content identities: prefix, "_" and the BLAKE3 digest of a domain tag (with
// its terminating zero byte) followed by the record's canonical payload.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/hash/blake3.hpp"

namespace vostrel_core::core {

namespace detail {
// The view of a string literal that keeps its terminating zero byte.
template <std::size_t N>
consteval std::string_view with_nul(const char (&literal)[N]) {
    return std::string_view(literal, N);
}
}  // namespace detail

// Domain tags, each including its zero byte: that byte is part of the hash
// input.
inline constexpr std::string_view kRevisionTagV1 = detail::with_nul("vostrel-revision-v1");
inline constexpr std::string_view kRevisionTagV2 = detail::with_nul("vostrel-revision-v2");
inline constexpr std::string_view kRevisionTagV3 = detail::with_nul("vostrel-revision-v3");
inline constexpr std::string_view kChangeDeclarationTagV1 =
    detail::with_nul("vostrel-change-declaration-v1");
inline constexpr std::string_view kChangeDeclarationTagV2 =
    detail::with_nul("vostrel-change-declaration-v2");
inline constexpr std::string_view kChangesetTagV1 = detail::with_nul("vostrel-changeset-v1");
inline constexpr std::string_view kChangesetTagV2 = detail::with_nul("vostrel-changeset-v2");
inline constexpr std::string_view kJsonlRecordsetTagV1 =
    detail::with_nul("vostrel-jsonl-recordset-v1");
inline constexpr std::string_view kInventoryTagV1 = detail::with_nul("vostrel-inventory-v1");
inline constexpr std::string_view kInventoryTagV2 = detail::with_nul("vostrel-inventory-v2");
inline constexpr std::string_view kSnapshotTagV1 = detail::with_nul("vostrel-snapshot-v1");
inline constexpr std::string_view kManifestChangeTagV1 =
    detail::with_nul("vostrel-manifest-change-v1");
inline constexpr std::string_view kReviewTagV1 = detail::with_nul("vostrel-review-v1");
inline constexpr std::string_view kRemediationPlanTagV1 =
    detail::with_nul("vostrel-remediation-plan-v1");
inline constexpr std::string_view kRemediationActionTagV1 =
    detail::with_nul("vostrel-remediation-action-v1");

// Identity prefixes.
inline constexpr std::string_view kRevisionPrefix = "rev";
inline constexpr std::string_view kChangeDeclarationPrefix = "chg";
inline constexpr std::string_view kChangesetPrefix = "changeset";
inline constexpr std::string_view kJsonlRecordsetPrefix = "records";
inline constexpr std::string_view kInventoryPrefix = "inventory";
inline constexpr std::string_view kSnapshotPrefix = "snap";
inline constexpr std::string_view kManifestChangePrefix = "chg";
inline constexpr std::string_view kReviewPrefix = "review";
inline constexpr std::string_view kRemediationPlanPrefix = "plan";

// prefix + "_" + 64 lowercase hex digits of BLAKE3(domain_tag_with_nul ||
// payload). The tag must already carry its zero byte; nothing is added.
std::string blake3_content_id(std::string_view prefix, std::string_view domain_tag_with_nul,
                              std::string_view payload);

// prefix + "_" + the digest in lowercase hex.
std::string format_content_id(std::string_view prefix, const blake3::Digest& digest);

// The same identity for payloads produced piece by piece.
class ContentIdHasher {
public:
    explicit ContentIdHasher(std::string_view domain_tag_with_nul);

    void update(std::string_view piece) { hasher_.update(piece); }
    void update(std::span<const std::uint8_t> piece) { hasher_.update(piece); }
    // The identity of the tag and everything fed so far; feeding may go on.
    std::string content_id(std::string_view prefix) const;
    blake3::Digest digest() const { return hasher_.finalize(); }

private:
    blake3::Hasher hasher_;
};

}  // namespace vostrel_core::core
