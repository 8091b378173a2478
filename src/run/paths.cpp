/*
 * Judges the paths a run is given, first by their text and then against the disk. The text rules
 * split a path into components, refuse absolute paths and "..", and compare paths in a normalized
 * form in which case and Unicode composition do not count. The disk rules resolve the run root and
 * then lstat one component after another below it. The target validators run the text rules first,
 * because the disk rules append components without looking for ".." or "/" themselves. Failures
 * come back as a Status or Result carrying a run-control code such as "RUN_PATH_INVALID" or
 * "RUN_PATH_OVERLAP".
 */
#include "run/paths.hpp"

#include <cerrno>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "run/errors.hpp"

namespace vostrel_core::run {

namespace {

enum class Part { current, name, parent, root };

// The text is a view into the string handed to components_of, or a literal for the root, so that
// string must outlive the component.
struct Component {
    Part part;
    std::string_view text;
};

// POSIX splitting: empty pieces dropped, "." kept only as the first piece.
std::vector<Component> components_of(std::string_view path) {
    std::vector<Component> out;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back({Part::root, "/"});
        start = 1;
    }
    // A "." counts only when nothing stands before it: "./a/./b" gives ".", "a", "b", while "/./a"
    // gives "/" and "a".
    bool first = out.empty();
    // The bound is inclusive so that a start equal to the size, as after "a/", still yields one
    // empty piece, which is dropped. An empty path yields no component at all.
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == ".") {
            if (first) out.push_back({Part::current, piece});
        } else if (piece == "..") {
            out.push_back({Part::parent, piece});
        } else {
            out.push_back({Part::name, piece});
        }
        first = false;
    }
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string normalized_key(std::string_view name) {
    std::string composed = unicode::to_nfc(name);
    // Pure ASCII needs no Unicode tables: lowering "A"-"Z" gives the same key, so "Data" becomes
    // "data".
    if (is_ascii(composed)) {
        for (char& c : composed)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return composed;
    }
    // Full folding may change the length, as in "Straße" to "strasse", and may leave sequences
    // that are not composed, hence the second NFC pass.
    return unicode::to_nfc(unicode::fold_case_full(composed));
}

// ENOENT alone counts as missing. Looking below a plain file gives ENOTDIR, which callers report
// as an error and do not take for a free path.
bool is_missing(const Error& error) { return error.os_errno() == ENOENT; }

}  // namespace

Status validate_relative_path(const fs::Path& path, std::string_view label) {
    // An empty path has no components, so the loop below would accept it without this start value.
    bool ok = !path.native().empty();
    // "./a" and "." pass; "/a", ".." and "a/../b" do not.
    for (const auto& c : components_of(path.native())) ok = ok && (c.part == Part::name || c.part == Part::current);
    if (!ok)
        return control_error("RUN_PATH_INVALID", std::string(label) + " must be a non-empty relative path without `..`",
                             "provide " + std::string(label) + " relative to the current working directory");
    return {};
}

Result<std::vector<std::string>> normalized_components(const fs::Path& path, std::string_view label) {
    std::vector<std::string> out;
    for (const auto& c : components_of(path.native())) {
        switch (c.part) {
            case Part::current:
                break;
            case Part::parent:
                // A ".." is kept and not resolved against the name before it, so "a/../b" does not
                // compare equal to "b". Callers that test for overlap refuse ".." beforehand.
                out.emplace_back("..");
                break;
            case Part::root:
                out.emplace_back("/");
                break;
            case Part::name:
                // Checked before normalized_key, which hands the name to the Unicode routines.
                if (!utf8::is_valid(c.text)) return invalid(label, "must be valid UTF-8");
                out.push_back(normalized_key(c.text));
                break;
        }
    }
    return out;
}

// Compares whole components, so "data" overlaps "data/x" but not "data2". An empty list, which is
// what "." normalizes to, is a prefix of every list and so overlaps everything.
bool paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

Status validate_run_public_path(const fs::Path& path, std::string_view label) {
    TRY(validate_relative_path(path, label));
    auto components = TRY(normalized_components(path, label));
    // The comparison runs on folded names, so ".Vostrel/x" is refused like ".vostrel/x". The path
    // "." is refused too, since it contains the control directory.
    if (paths_overlap(components, {".vostrel"}))
        return control_error(
            "RUN_PATH_OVERLAP",
            std::string(label) + " " + fs::path_text_lossy(path) + " overlaps Vostrel run-control state",
            "choose " + std::string(label) + " outside .vostrel");
    return {};
}

Result<fs::Path> canonical_directory(const fs::Path& path, std::string_view label) {
    auto canonical = fs::canonicalize(path);
    if (!canonical.ok())
        return control_error("RUN_PATH_INVALID",
                             "cannot resolve " + std::string(label) + ": " + canonical.error().render(),
                             "provide an existing direct " + std::string(label) + " directory");
    // canonicalize has already followed links, so its result cannot show whether the given path
    // was one. The lstat on the original path does: a link to a directory resolves above and is
    // refused here.
    auto st = fs::lstat(path);
    if (!st.ok()) return io_error("RUN_PATH_INVALID", st.error());
    if (!fs::is_directory(*st))
        return control_error("RUN_PATH_INVALID", std::string(label) + " must be a direct directory",
                             "replace symbolic links with a direct directory");
    return std::move(canonical).value();
}

Status reject_symlink_components(const fs::Path& root, const fs::Path& path, std::string_view label) {
    // Grows by one component per step, so that a link in the middle of the path is seen before
    // anything beneath it is looked up. The root itself is taken as already resolved.
    fs::Path built = root;
    for (const auto& c : components_of(path.native())) {
        if (c.part == Part::current) continue;
        built /= std::string(c.text);
        auto st = fs::lstat(built);
        if (!st.ok()) {
            // Nothing can exist below a missing component, so the rest of the path holds no link
            // and the check succeeds.
            if (is_missing(st.error())) return {};
            return io_error("RUN_PATH_INVALID", st.error());
        }
        if (S_ISLNK(st->st_mode))
            return control_error("RUN_PATH_INVALID",
                                 std::string(label) + " path contains a symbolic link at " + fs::path_text_lossy(built),
                                 "use direct files and directories under the run root");
    }
    return {};
}

Status reject_non_directory_ancestors(const fs::Path& root, const fs::Path& path, std::string_view label) {
    auto components = components_of(path.native());
    // With fewer than two components there is no ancestor below the root to look at.
    if (components.size() < 2) return {};
    fs::Path built = root;
    // Stops before the last component, which may be a file or absent: for "a/b/c" it inspects "a"
    // and "a/b".
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        built /= std::string(components[i].text);
        auto st = fs::lstat(built);
        if (!st.ok()) {
            if (is_missing(st.error())) return {};
            return io_error("RUN_PATH_INVALID", st.error());
        }
        if (!fs::is_directory(*st))
            return control_error(
                "RUN_PATH_INVALID",
                std::string(label) + " path crosses a non-directory ancestor at " + fs::path_text_lossy(built),
                "choose " + std::string(label) + " below directories under the run root");
    }
    return {};
}

// The text check must come first, since the two walks rely on a relative path without "..". Both
// walks start from the canonical root. The output itself may already exist; what it holds is not
// judged here.
Status validate_run_output_target(const fs::Path& root, const fs::Path& output) {
    TRY(validate_run_public_path(output, "output"));
    fs::Path canonical = TRY(canonical_directory(root, "run root"));
    TRY(reject_symlink_components(canonical, output, "output"));
    return reject_non_directory_ancestors(canonical, output, "output");
}

Status validate_run_consumption_target(const fs::Path& root, const std::optional<RunConsumptionBinding>& consumption) {
    // A run without consumption has no directory to check.
    if (!consumption) return {};
    fs::Path run_dir(consumption->run_dir);
    TRY(validate_run_public_path(run_dir, "run_dir"));
    fs::Path canonical = TRY(canonical_directory(root, "run root"));
    TRY(reject_symlink_components(canonical, run_dir, "run_dir"));
    TRY(reject_non_directory_ancestors(canonical, run_dir, "run_dir"));
    // lstat, so that whatever occupies the name, even a dangling link, counts as existing.
    auto st = fs::lstat(canonical / run_dir);
    if (st.ok())
        return control_error("RUN_CONSUMPTION_CONFLICT",
                             "consumption run directory " + fs::path_text_lossy(run_dir) + " must not already exist",
                             "choose a new --run-dir or remove the unneeded existing path before creating a new plan");
    // Success needs proof of absence: an lstat that fails for another reason, such as a denied
    // permission, falls through to the error below.
    if (is_missing(st.error())) return {};
    return control_error(
        "RUN_PATH_INVALID",
        "cannot inspect consumption run directory " + fs::path_text_lossy(run_dir) + ": " + st.error().render(),
        "choose an accessible new --run-dir below the current working directory");
}

namespace {

// The source and a public path must not contain one another; `what` names
// the public path in the message ("output", "consumption run_dir").
Status separate_from_source(const fs::Path& source, const fs::Path& other, std::string_view label,
                            std::string_view what, std::string_view remediation) {
    TRY(validate_relative_path(source, "source"));
    TRY(validate_run_public_path(other, label));
    auto s = TRY(normalized_components(source, "source"));
    auto o = TRY(normalized_components(other, label));
    // A source of "." normalizes to an empty list and therefore overlaps every output or run
    // directory.
    if (paths_overlap(s, o))
        return control_error("RUN_PATH_OVERLAP",
                             "source " + fs::path_text_lossy(source) + " and " + std::string(what) + " " +
                                 fs::path_text_lossy(other) + " must not contain one another",
                             remediation);
    return {};
}

}  // namespace

// Works on the text alone, so neither path has to exist yet.
Status validate_run_source_output_separation(const fs::Path& source, const fs::Path& output) {
    return separate_from_source(source, output, "output", "output", "choose a delivery path outside the source tree");
}

Status validate_run_source_consumption_separation(const fs::Path& source, const RunConsumptionBinding& consumption) {
    return separate_from_source(source, fs::Path(consumption.run_dir), "run_dir", "consumption run_dir",
                                "choose a training run directory outside the source tree");
}

}  // namespace vostrel_core::run
