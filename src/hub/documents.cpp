/*
 * Builds, checks, hashes, writes and loads the two JSON documents of a Hub import: the plan, and
 * the receipt that answers it. Creation puts its input into canonical order, applies the rule
 * functions, computes the summary and then the content id. Loading goes the other way: a bounded
 * read, a JSON decode, then a validation that reorders nothing and recomputes summary and id to
 * compare them with the stored ones. A receipt is built from a valid plan, carries its id, and
 * must list the same paths and sizes. The rules are free functions returning a Status, so creation
 * and validation apply the same ones, and the first failure ends the call.
 */
#include "hub/documents.hpp"

#include <algorithm>

#include "core/identity.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::hub {

namespace {

using Path = std::filesystem::path;

std::string hex_message(std::string_view label) {
    return std::string(label) + " must be lowercase hexadecimal with a supported length";
}

// Accepts exactly 40 or 64 lowercase hex digits; uppercase or any length between the two is
// refused.
Status validate_oid(std::string_view oid) {
    if (!core::is_lower_hex(oid, 40) && !core::is_lower_hex(oid, 64)) return make_error(hex_message("Hub object ID"));
    return {};
}

// Checks shared by planned and imported file lists: count, order, paths,
// the per-file id check, and the byte total.
template <class F, class CheckId>
Status validate_file_list(const std::vector<F>& files, CheckId check_id) {
    if (files.empty()) return make_error("Hugging Face import selection must not be empty");
    if (files.size() > max_hf_import_files)
        return make_error("Hugging Face import exceeds " + std::to_string(max_hf_import_files) + " files");
    // Strictly ascending order proves uniqueness as well, since two equal neighbours fail the
    // comparison. The binary search further down relies on this order, so the check must come
    // before it.
    for (std::size_t i = 1; i < files.size(); ++i)
        if (!(files[i - 1].path < files[i].path))
            return make_error("Hugging Face import files must be sorted by unique path");
    for (const F& f : files) {
        TRY(validate_repository_path(f.path));
        TRY(check_id(f));
    }
    // What the import could not create: a name longer than a directory entry
    // takes, a file that another path needs as its directory.
    for (const F& f : files)
        for (std::string_view piece : repository_path_pieces(f.path))
            if (piece.size() > max_hf_import_component_bytes)
                return make_error("Hugging Face repository path component exceeds " +
                                  std::to_string(max_hf_import_component_bytes) +
                                  " UTF-8 bytes: " + utf8::quote(f.path));
    for (const F& f : files) {
        // The paths below f.path, if any, follow it in the sorted list as one run.
        const std::string below = f.path + "/";
        // Looking only at the next entry would miss conflicts, because some characters sort before
        // '/'. In "a", "a.b", "a/c" the neighbour of "a" is "a.b", yet "a/c" needs "a" as a
        // directory. Searching for "a/" lands on "a/c", the first path not below it, and the
        // prefix test then decides.
        auto next = std::lower_bound(files.begin(), files.end(), below,
                                     [](const F& a, const std::string& b) { return a.path < b; });
        if (next != files.end() && next->path.starts_with(below))
            return make_error("Hugging Face repository path is both a file and a directory: " + utf8::quote(f.path));
    }
    return {};
}

template <class F>
Result<HfImportSummary> summarise(const std::vector<F>& files) {
    std::uint64_t total = 0;
    for (const F& f : files) {
        // The subtraction cannot wrap, whereas testing total + f.size could. With total at
        // UINT64_MAX - 5, a size of 6 is refused here; added first, it would wrap to 0 and slip
        // under the byte limit below.
        if (f.size > UINT64_MAX - total) return make_error("Hugging Face import byte total overflow");
        total += f.size;
    }
    // The limit is inclusive: a total of exactly max_hf_import_bytes passes.
    if (total > max_hf_import_bytes)
        return make_error("Hugging Face import exceeds " + std::to_string(max_hf_import_bytes) + " bytes");
    return HfImportSummary{total, files.size()};
}

// Used when validating a stored plan, whose patterns must already be in the form sort_unique
// produces. Lists with zero or one entry pass.
Status validate_sorted_unique(const std::vector<std::string>& patterns, std::string_view label) {
    for (std::size_t i = 1; i < patterns.size(); ++i)
        if (!(patterns[i - 1] < patterns[i]))
            return make_error("Hugging Face " + std::string(label) + " patterns must be sorted and unique");
    return {};
}

void sort_unique(std::vector<std::string>& patterns) {
    // std::unique drops only adjacent duplicates, so the sort has to come first: "b", "a", "b"
    // becomes "a", "b", "b" and then "a", "b".
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
}

// The identity payload: every member but the identity itself.
constexpr auto plan_identity_fields() {
    using T = HfImportPlan;
    // This table decides what plan_id covers. Adding, removing or renaming an entry changes the
    // hashed text, so plans stored earlier would fail the id comparison in validate(). plan_id
    // itself has to stay out, because it is the result of the hash.
    return json::fields(
        json::field<&T::files>("files"), json::field<&T::ignores>("ignores"), json::field<&T::includes>("includes"),
        json::field<&T::kind>("kind"), json::field<&T::output>("output"), json::field<&T::repo_id>("repo_id"),
        json::field<&T::requested_revision>("requested_revision"), json::field<&T::resolved_commit>("resolved_commit"),
        json::field<&T::schema_version>("schema_version"), json::field<&T::summary>("summary"));
}
constexpr auto receipt_identity_fields() {
    using T = HfImportReceipt;
    // plan_id is an ordinary member here, so the receipt's id also depends on which plan was
    // carried out; only import_id is left out.
    return json::fields(json::field<&T::files>("files"), json::field<&T::kind>("kind"),
                        json::field<&T::output>("output"), json::field<&T::plan_id>("plan_id"),
                        json::field<&T::repo_id>("repo_id"), json::field<&T::resolved_commit>("resolved_commit"),
                        json::field<&T::schema_version>("schema_version"), json::field<&T::summary>("summary"));
}
// Passed to identity_of as a reference template argument, which needs an object with static
// storage duration; a string_view cannot be a template argument by value.
constexpr std::string_view kPlanPayloadName = "HfImportPlan";
constexpr std::string_view kReceiptPayloadName = "HfImportReceipt";

template <class T, auto Fields, const std::string_view& Name>
std::string identity_of(const T& record, const core::IdentityKind& kind) {
    // The compact encoding goes through the sink into the hasher, so the JSON text is not first
    // collected in a string here. The id is taken over this compact form while to_json writes the
    // pretty one, so whitespace in a stored document has no effect on its id.
    core::ContentIdHasher hasher(kind);
    json::UpdateSink sink(hasher);
    json::encode<T, json::TableOf<T, Fields, Name>>(sink, record, json::Layout::compact);
    return hasher.content_id();
}

// The shared steps of both loaders: a regular file by its own type, within
// the size limit, read as UTF-8 through a descriptor that refuses links.
struct DocumentTexts {
    // The wording is the only thing that differs between plan and receipt. not_regular and
    // too_large serve both the first inspection and the bounded read, and not_utf8 also labels a
    // failed read.
    std::string_view inspect;
    std::string_view not_regular;
    std::string_view too_large;
    std::string_view not_utf8;
};

Result<std::string> read_document(const Path& inspected, const Path& opened, const DocumentTexts& texts) {
    // lstat describes a final symbolic link itself rather than its target, so a link fails the
    // regular-file test even when it points to a regular file.
    struct stat st = TRY_CTX(fs::lstat(inspected), std::string(texts.inspect));
    if (!fs::is_regular(st)) return make_error(std::string(texts.not_regular));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImportDocumentBytes)
        return make_error(std::string(texts.too_large));
    // The file may be replaced or grow between the inspection above and this open, so link
    // refusal, file type and size limit are all applied again to what is actually opened. The
    // earlier checks alone would describe only the file that was there before.
    std::string bytes = TRY(fs::load_bounded(opened, kMaxImportDocumentBytes, {.final_link = fs::FinalLink::refuse},
                                             {.read = std::string(texts.not_utf8),
                                              .too_large = std::string(texts.too_large),
                                              .not_regular = std::string(texts.not_regular)}));
    if (!utf8::is_valid(bytes))
        return Error::os(EILSEQ, "stream did not contain valid UTF-8").context(std::string(texts.not_utf8));
    return bytes;
}

}  // namespace

// Splits at each '/' and keeps empty pieces: "a//b" gives "a", "", "b", and an empty path gives
// one empty piece. The pieces are views into the argument, so its text must outlive the result.
std::vector<std::string_view> repository_path_pieces(std::string_view path) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        std::size_t end = path.find('/', start);
        out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Reduces a path to what matters for comparing two spellings: "/data/./x/" gives "/", "data", "x".
// The root stays, so an absolute path never equals a relative one, and ".." is kept rather than
// resolved.
std::vector<std::string> path_components(const Path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// ---------------------------------------------------------------- rules

Status validate_repo_id(std::string_view repo_id) {
    // Any other character is the Hub's to judge: every request URL carries
    // owner and name percent-encoded as one segment each.
    std::size_t slash = repo_id.find('/');
    // Refuses "/name", "name", "owner/" and "a/b/c" in turn, leaving exactly one slash with text
    // on both sides. An empty id has no slash and fails too.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == repo_id.size() ||
        repo_id.find('/', slash + 1) != std::string_view::npos)
        return make_error("Hugging Face repository ID must be exactly owner/name");
    return {};
}

Status validate_requested_revision(std::string_view revision) {
    if (revision.empty() || revision.size() > kMaxRevisionBytes || revision.find('\0') != std::string_view::npos)
        return make_error("requested Hugging Face revision must be non-empty and bounded");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = revision.find('/', start);
        std::string_view piece =
            revision.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Such a segment in a URL path means the current or the parent level, so it could turn the
        // request towards another resource. Only whole segments count: "refs/../x" is refused,
        // "v1..2" passes.
        if (piece == "." || piece == "..")
            return make_error("requested Hugging Face revision must not hold \".\" or \"..\" segments");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

Status validate_resolved_commit(std::string_view commit) {
    // Only the 40-digit form is accepted here, unlike for a file's object id.
    if (!core::is_lower_hex(commit, 40)) return make_error(hex_message("resolved Hugging Face commit"));
    return {};
}

Status validate_output(std::string_view output) {
    if (output.empty() || output.find('\0') != std::string_view::npos)
        return make_error("Hugging Face import output path must be non-empty");
    return {};
}

// An empty list is valid. Order and duplicates are not looked at, because HfImportPlan::create
// calls this before sorting; HfImportPlan::validate adds validate_sorted_unique for them.
Status validate_pattern_values(const std::vector<std::string>& patterns, std::string_view label) {
    const std::string l(label);
    if (patterns.size() > max_hf_import_patterns)
        return make_error("Hugging Face " + l + " patterns exceed " + std::to_string(max_hf_import_patterns));
    for (const std::string& p : patterns)
        if (p.empty() || p.size() > max_hf_import_pattern_bytes || p.find('\0') != std::string::npos)
            return make_error("Hugging Face " + l + " pattern must be non-empty and at most " +
                              std::to_string(max_hf_import_pattern_bytes) + " UTF-8 bytes");
    return {};
}

// Matches the names under which a file system may reach a ".git" directory: ".git" in any letter
// case, or "git~1", the short name Windows commonly gives it, each possibly followed by a tail
// that is ignored on opening. ".GIT", ".git. " and ".git:x" match, while ".gitignore" fails at its
// 'i'.
bool is_git_directory_name(std::string_view name) {
    auto folded_prefix = [&](std::string_view lower) {
        if (name.size() < lower.size()) return false;
        for (std::size_t i = 0; i < lower.size(); ++i) {
            char c = name[i];
            // Folding ASCII letters by hand keeps the answer independent of the process locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        return true;
    };
    std::size_t rest;
    if (folded_prefix(".git"))
        rest = 4;
    else if (folded_prefix("git~1"))
        rest = 5;
    else
        return false;
    // NTFS drops trailing dots and spaces, and ':' starts a stream name.
    for (; rest < name.size(); ++rest) {
        // The colon ends the scan whatever follows it, so ".git. :x" matches. It must be tested
        // before the next line, which would reject it as an ordinary character.
        if (name[rest] == ':') return true;
        if (name[rest] != '.' && name[rest] != ' ') return false;
    }
    // Reached when the prefix was the whole name or was followed by dots and spaces alone.
    return true;
}

Status validate_repository_path(std::string_view path) {
    // Compares the whole path, so the name is reserved only at the top of the repository; the same
    // name inside a subdirectory gets past this test.
    if (path == kReceiptFileName) return make_error("Hugging Face repository path is reserved for the import receipt");
    // A backslash separates directories on Windows, where "a\b" would be two components instead of
    // one.
    bool canonical = !path.empty() && path.find('\\') == std::string_view::npos;
    bool git_directory = false;
    for (std::size_t start = 0; canonical;) {
        std::size_t end = path.find('/', start);
        std::string_view piece =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty pieces cover three cases at once: "/a" gives an empty first piece, so absolute
        // paths are refused; "a/" gives an empty last one; "a//b" an empty middle one.
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
            canonical = false;
        git_directory = git_directory || is_git_directory_name(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The loop only collects findings, so this message takes precedence: ".git//x" is reported as
    // not canonical, ".git/x" as holding a Git directory.
    if (!canonical) return make_error("Hugging Face repository path must be canonical and relative");
    // A planted .git would be a repository whose configuration Git runs.
    if (git_directory) return make_error("Hugging Face repository path must not contain a Git directory");
    if (path.size() > max_hf_import_path_bytes)
        return make_error("Hugging Face repository path exceeds " + std::to_string(max_hf_import_path_bytes) +
                          " UTF-8 bytes");
    return {};
}

Status validate_content_id(std::string_view value, std::string_view prefix, std::string_view label) {
    // The size test comes first because value[prefix.size()] would otherwise read past the end.
    // For the prefix "file", the value "file" stops here, while "file_" goes on and fails the hex
    // test with nothing left after the underscore.
    if (value.size() <= prefix.size() || value.substr(0, prefix.size()) != prefix || value[prefix.size()] != '_')
        return make_error(std::string(label) + " must start with " + std::string(prefix) + "_");
    if (!core::is_lower_hex(value.substr(prefix.size() + 1), 64)) return make_error(hex_message(label));
    return {};
}

Status validate_source_files(const std::vector<HfImportFile>& files) {
    TRY(validate_file_list(files, [](const HfImportFile& f) { return validate_oid(f.oid); }));
    // The summary itself is dropped; the call is made for its refusal of an overflowing or too
    // large byte total.
    TRY(summarise(files));
    return {};
}

Status validate_imported_files(const std::vector<HfImportedFile>& files) {
    TRY(validate_file_list(files, [](const HfImportedFile& f) {
        return validate_content_id(f.content_id, "file", "imported file content ID");
    }));
    TRY(summarise(files));
    return {};
}

// Applies only the byte limits. An empty list gives a summary of zeros, so the list rules have to
// be checked separately.
Result<HfImportSummary> source_summary(const std::vector<HfImportFile>& files) { return summarise(files); }

// ---------------------------------------------------------------- files

Result<HfImportFile> HfImportFile::create(std::string path, std::uint64_t size, std::string oid) {
    // Checks this one file alone. Order, duplicates, component length and file-against-directory
    // conflicts need the whole list or are left to validate_file_list.
    TRY(validate_repository_path(path));
    TRY(validate_oid(oid));
    // The members are initialised in declaration order, which differs from the parameter order.
    // Path and id are both strings, so swapping them would still compile.
    return HfImportFile{std::move(oid), std::move(path), size};
}

Result<HfImportedFile> HfImportedFile::create(std::string path, std::uint64_t size, std::string content_id) {
    TRY(validate_repository_path(path));
    TRY(validate_content_id(content_id, "file", "imported file content ID"));
    return HfImportedFile{std::move(content_id), std::move(path), size};
}

// ---------------------------------------------------------------- plan

Result<HfImportPlan> HfImportPlan::create(std::string repo_id, std::string requested_revision,
                                          std::string resolved_commit, std::vector<std::string> includes,
                                          std::vector<std::string> ignores, std::string output,
                                          std::vector<HfImportFile> files) {
    TRY(validate_repo_id(repo_id));
    TRY(validate_requested_revision(requested_revision));
    TRY(validate_resolved_commit(resolved_commit));
    // The limits apply to the patterns as given, before duplicates are dropped, so repeated
    // patterns count towards the maximum.
    TRY(validate_pattern_values(includes, "include"));
    sort_unique(includes);
    TRY(validate_pattern_values(ignores, "ignore"));
    sort_unique(ignores);
    TRY(validate_output(output));
    // Sorting makes the plan and its id independent of the order in which the files were listed.
    // Duplicate paths survive the sort as neighbours and are refused by the next check.
    std::stable_sort(files.begin(), files.end(),
                     [](const HfImportFile& a, const HfImportFile& b) { return a.path < b.path; });
    TRY(validate_source_files(files));
    // Must be computed before files is moved into the plan below.
    HfImportSummary summary = TRY(source_summary(files));
    // Positional initialisation with many adjacent strings: an exchange of two would compile and
    // put values under the wrong names. The empty braces stand for plan_id, which is filled in
    // afterwards.
    HfImportPlan plan{std::move(files),
                      std::move(ignores),
                      std::move(includes),
                      std::string(kPlanKind),
                      std::move(output),
                      {},
                      std::move(repo_id),
                      std::move(requested_revision),
                      std::move(resolved_commit),
                      kImportSchemaVersion,
                      summary};
    // Comes last because the id covers the finished values of the other members; the still empty
    // plan_id is not part of the hashed payload.
    plan.plan_id = plan.compute_id();
    return plan;
}

Status HfImportPlan::validate() const {
    // Kind and schema version are settled first, since the remaining rules describe this kind of
    // document at this version only.
    if (kind != kPlanKind) return make_error("invalid Hugging Face import plan kind");
    if (schema_version != kImportSchemaVersion)
        return make_error("unsupported Hugging Face import plan schema " + std::to_string(schema_version));
    TRY(validate_repo_id(repo_id));
    TRY(validate_requested_revision(requested_revision));
    TRY(validate_resolved_commit(resolved_commit));
    TRY(validate_pattern_values(includes, "include"));
    TRY(validate_sorted_unique(includes, "include"));
    TRY(validate_pattern_values(ignores, "ignore"));
    TRY(validate_sorted_unique(ignores, "ignore"));
    TRY(validate_output(output));
    TRY(validate_source_files(files));
    // The stored summary is recomputed rather than believed, so a changed file size is reported
    // here, before the id comparison.
    if (TRY(source_summary(files)) != summary)
        return make_error("Hugging Face import plan summary does not match files");
    // Catches changes that break no single rule, such as a different but well-formed output path.
    if (compute_id() != plan_id) return make_error("plan_id does not match Hugging Face import plan");
    return {};
}

std::string HfImportPlan::compute_id() const {
    return identity_of<HfImportPlan, plan_identity_fields, kPlanPayloadName>(*this, core::kHfImportPlanV1);
}

Result<std::string> HfImportPlan::to_json() const {
    // The members may have been changed since the plan was created, so an inconsistent plan gives
    // an error instead of a document that from_json would refuse.
    TRY(validate());
    return json::encode_pretty(*this);
}

Result<HfImportPlan> HfImportPlan::from_json(std::string_view bytes) {
    // Bounds the decoder's input for callers that pass bytes directly instead of going through
    // load_hf_import_plan.
    if (bytes.size() > kMaxImportDocumentBytes) return make_error("Hugging Face import plan is too large");
    HfImportPlan plan = TRY_CTX(json::decode<HfImportPlan>(bytes), "invalid Hugging Face import plan JSON");
    TRY(plan.validate());
    return plan;
}

// ---------------------------------------------------------------- receipt

Result<HfImportReceipt> HfImportReceipt::create(const HfImportPlan& plan, std::vector<HfImportedFile> files) {
    // A valid plan has its files in strict path order, which the comparison by index below depends
    // on.
    TRY(plan.validate());
    std::stable_sort(files.begin(), files.end(),
                     [](const HfImportedFile& a, const HfImportedFile& b) { return a.path < b.path; });
    TRY(validate_imported_files(files));
    // Equal lengths are established first, and the loop runs only while same holds, so
    // plan.files[i] stays within range. Paths and sizes are compared; the plan's object ids and
    // the receipt's content ids are different kinds of value and are not.
    bool same = files.size() == plan.files.size();
    for (std::size_t i = 0; same && i < files.size(); ++i)
        same = files[i].path == plan.files[i].path && files[i].size == plan.files[i].size;
    if (!same) return make_error("Hugging Face import receipt files do not match the accepted plan");
    HfImportSummary summary = TRY(summarise(files));
    // The empty braces are import_id, set once the other members are in place. Output, plan id,
    // repository and commit are copied from the plan, so the caller cannot supply differing ones.
    HfImportReceipt receipt{std::move(files), {},           std::string(kReceiptKind), plan.output,
                            plan.plan_id,     plan.repo_id, plan.resolved_commit,      kImportSchemaVersion,
                            summary};
    receipt.import_id = receipt.compute_id();
    return receipt;
}

Status HfImportReceipt::validate() const {
    if (kind != kReceiptKind) return make_error("invalid Hugging Face import receipt kind");
    if (schema_version != kImportSchemaVersion)
        return make_error("unsupported Hugging Face import receipt schema " + std::to_string(schema_version));
    // The plan is not at hand here, so only the form of its id can be checked: "hfplan_" and 64
    // lowercase hex digits.
    TRY(validate_content_id(plan_id, "hfplan", "plan ID"));
    TRY(validate_repo_id(repo_id));
    TRY(validate_resolved_commit(resolved_commit));
    TRY(validate_output(output));
    TRY(validate_imported_files(files));
    if (TRY(summarise(files)) != summary) return make_error("Hugging Face import receipt summary does not match files");
    // Since plan_id is in the hashed payload, replacing it with another well-formed id fails here.
    if (compute_id() != import_id) return make_error("import_id does not match Hugging Face import receipt");
    return {};
}

std::string HfImportReceipt::compute_id() const {
    return identity_of<HfImportReceipt, receipt_identity_fields, kReceiptPayloadName>(*this, core::kHfImportReceiptV1);
}

Result<std::string> HfImportReceipt::to_json() const {
    // Recomputes summary and id before writing, as for the plan.
    TRY(validate());
    return json::encode_pretty(*this);
}

Result<HfImportReceipt> HfImportReceipt::from_json(std::string_view bytes) {
    if (bytes.size() > kMaxImportDocumentBytes) return make_error("Hugging Face import receipt is too large");
    HfImportReceipt receipt = TRY_CTX(json::decode<HfImportReceipt>(bytes), "invalid Hugging Face import receipt JSON");
    TRY(receipt.validate());
    return receipt;
}

// ---------------------------------------------------------------- loading

Result<HfImportPlan> load_hf_import_plan(const Path& path) {
    static constexpr DocumentTexts kTexts{
        "cannot inspect Hugging Face import plan", "Hugging Face import plan must be a regular file",
        "Hugging Face import plan is too large", "Hugging Face import plan must contain valid UTF-8"};
    // Only a link in the last component is refused by the inspection; links among the parent
    // directories are followed. Unlike a receipt, a plan may lie anywhere, as its output is not
    // compared with its location.
    std::string bytes = TRY(read_document(path, path, kTexts));
    return HfImportPlan::from_json(bytes);
}

Result<HfImportReceipt> load_hf_import_receipt(const Path& path) {
    static constexpr DocumentTexts kTexts{
        "cannot inspect Hugging Face import receipt", "Hugging Face import receipt must be a regular file",
        "Hugging Face import receipt is too large", "Hugging Face import receipt must contain valid UTF-8"};
    // The link test has to happen on the path as given. Resolving it below would replace a final
    // link by its target, and read_document would then see only a regular file.
    struct stat st = TRY_CTX(fs::lstat(path), std::string(kTexts.inspect));
    if (!fs::is_regular(st)) return make_error(std::string(kTexts.not_regular));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImportDocumentBytes)
        return make_error(std::string(kTexts.too_large));
    // The receipt's real directory is needed for the comparison with its output, and a path such
    // as "receipt.json" alone does not name one.
    Path canonical = TRY_CTX(fs::canonicalize(path), "cannot resolve Hugging Face import receipt");
    std::string bytes = TRY(read_document(canonical, canonical, kTexts));
    HfImportReceipt receipt = TRY(HfImportReceipt::from_json(bytes));
    // The second test covers the root directory, whose parent path is itself.
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
        return make_error("Hugging Face import receipt has no parent");
    // Ties the receipt to the place it describes: once moved or copied to another directory it no
    // longer loads. Comparing components lets an output of "/data/set/" match the directory
    // "/data/set", which a plain string comparison would refuse. The output is not resolved, so
    // one that leads there through a link or ".." does not match.
    if (path_components(Path(receipt.output)) != path_components(canonical.parent_path()))
        return make_error("Hugging Face import receipt output does not match its directory");
    return receipt;
}

}  // namespace vostrel_core::hub
