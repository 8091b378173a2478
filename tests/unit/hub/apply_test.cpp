#include "hub/apply.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "core/errors.hpp"
#include "hub/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::hub {
namespace {

namespace stdfs = std::filesystem;

// Serves prepared bytes; `before` runs ahead of each download.
class FakeHub final : public HfHubDownloadClient {
public:
    std::map<std::string, std::string> files;
    std::function<void(std::string_view path)> before;
    int downloads = 0;

    Status download_dataset_file(std::string_view, std::string_view, std::string_view path, std::uint64_t size,
                                 std::string_view, const fs::DirHandle& dir, std::string_view name) override {
        ++downloads;
        if (before) before(path);
        fs::Fd fd = TRY(dir.create_new(name, 0666));
        const std::string& bytes = files.at(std::string(path));
        TRY(fs::write_all(fd, bytes));
        if (bytes.size() != size) return make_error("downloaded Hugging Face file was shorter than its planned size");
        return {};
    }
};

bool is_staging(const stdfs::path& path) { return path.filename().native().starts_with(".vostrel-hf-import-"); }

struct Fixture {
    testing::TempDir dir;
    stdfs::path root = stdfs::canonical(dir.path());
    FakeHub hub;
    HfImportPlan plan;
    stdfs::path plan_path = root / "plan.json";

    explicit Fixture(std::map<std::string, std::string> files) {
        hub.files = files;
        std::vector<HfImportFile> planned;
        for (const auto& [path, bytes] : files)
            planned.push_back(HfImportFile{std::string(40, 'a'), path, bytes.size()});
        plan =
            *HfImportPlan::create("acme/data", "main", std::string(40, 'c'), {}, {}, (root / "out").native(), planned);
        testing::write_file(plan_path, *plan.to_json());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(root)) out.push_back(e.path().filename().native());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(HubApply, AppliesOnceThenReportsAlreadyApplied) {
    Fixture f({{"a/b/deep.csv", "1,2\n"}, {"top.csv", "x\n"}});
    auto applied = apply_hf_import(f.plan_path, f.plan.plan_id, f.hub);
    ASSERT_TRUE(applied.ok()) << applied.error().render();
    EXPECT_EQ(applied->outcome, "applied");
    EXPECT_EQ(f.entries(), (std::vector<std::string>{"out", "plan.json"}));
    auto again = apply_hf_import(f.plan_path, f.plan.plan_id, f.hub);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->outcome, "already_applied");
    EXPECT_EQ(again->import_id, applied->import_id);
    EXPECT_EQ(f.hub.downloads, 2);
    EXPECT_TRUE(load_hf_import_receipt(f.root / "out" / kReceiptFileName).ok());

    auto wrong = apply_hf_import(f.plan_path, "hfplan_" + std::string(64, '0'), f.hub);
    EXPECT_TRUE(wrong.error().is<HfImportNotAuthorizedError>());
}

TEST(HubApply, PlantedLinkCannotRedirectADownload) {
    Fixture f({{"a.csv", "1\n"}, {"sub/b.csv", "2\n"}});
    stdfs::create_directories(f.root / "elsewhere");
    f.hub.before = [&](std::string_view path) {
        if (path != "a.csv") return;
        for (const auto& e : stdfs::directory_iterator(f.root))
            if (is_staging(e.path())) stdfs::create_directory_symlink(f.root / "elsewhere", e.path() / "sub");
    };
    auto applied = apply_hf_import(f.plan_path, f.plan.plan_id, f.hub);
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(applied.error().render().starts_with("cannot create staged import directory"))
        << applied.error().render();
    EXPECT_TRUE(stdfs::is_empty(f.root / "elsewhere"));
    EXPECT_EQ(f.entries(), (std::vector<std::string>{"elsewhere", "plan.json"}));
}

TEST(HubApply, TreeVerificationRefusesStrangers) {
    Fixture f(std::map<std::string, std::string>{{"a.csv", "1\n"}});
    const struct {
        std::function<void(const stdfs::path&)> plant;
        std::string message;
    } cases[] = {
        {[](const stdfs::path& s) { stdfs::create_symlink("/etc/hostname", s / "x"); },
         "staged Hugging Face import contains a symbolic link"},
        {[](const stdfs::path& s) { testing::write_file(s / "extra.csv", "e"); },
         "staged Hugging Face import file set does not match the plan"},
        {[](const stdfs::path& s) { ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0); },
         "staged Hugging Face import contains a special file"},
        // Even empty, it adds no file that the set comparison would see.
        {[](const stdfs::path& s) { stdfs::create_directories(s / "sub/.GIT"); },
         "staged Hugging Face import contains a Git directory"},
    };
    for (const auto& c : cases) {
        f.hub.before = [&](std::string_view) {
            for (const auto& e : stdfs::directory_iterator(f.root))
                if (is_staging(e.path())) c.plant(e.path());
        };
        auto applied = apply_hf_import(f.plan_path, f.plan.plan_id, f.hub);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error().render(), c.message);
        EXPECT_EQ(f.entries(), (std::vector<std::string>{"plan.json"}));
    }
}

TEST(HubApply, OutputParentRules) {
    Fixture f(std::map<std::string, std::string>{{"a.csv", "1\n"}});
    stdfs::create_directories(f.root / "real");
    stdfs::create_directory_symlink(f.root / "real", f.root / "link");
    const struct {
        stdfs::path output;
        std::string message;
    } cases[] = {
        {"relative/out", "Hugging Face import plan output must be absolute"},
        {f.root / "missing/out", "Hugging Face import output parent must already exist: "},
        {f.root / "link/out", "Hugging Face import output parent must be a real directory"},
        {f.root / "link/../real/out", "Hugging Face import output parent changed after planning"},
    };
    for (const auto& c : cases) {
        auto parent = safe_existing_output_parent(c.output);
        ASSERT_FALSE(parent.ok()) << c.output;
        EXPECT_TRUE(parent.error().render().starts_with(c.message)) << parent.error().render();
    }
    EXPECT_EQ(*safe_existing_output_parent(f.root / "real//out"), f.root / "real");
}

TEST(HubApply, StagingNamesSkipTakenAttempts) {
    Fixture f(std::map<std::string, std::string>{{"a.csv", "1\n"}});
    const std::string prefix = ".vostrel-hf-import-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 3; ++i) stdfs::create_directory(f.root / (prefix + std::to_string(i)));
    {
        auto staging = allocate_import_staging(f.root / "out", f.root);
        ASSERT_TRUE(staging.ok());
        EXPECT_EQ(staging->path(), f.root / (prefix + "3"));
    }
    EXPECT_FALSE(stdfs::exists(f.root / (prefix + "3")));
    for (int i = 3; i < 100; ++i) stdfs::create_directory(f.root / (prefix + std::to_string(i)));
    EXPECT_EQ(allocate_import_staging(f.root / "out", f.root).error().render(),
              "cannot allocate Hugging Face import staging directory");
}

TEST(HubApply, StagingOfEndedImportsIsSweptUnderEitherName) {
    Fixture f(std::map<std::string, std::string>{{"a.csv", "1\n"}});
    const std::string dead = std::to_string(testing::ended_process_id());
    const std::vector<std::string> left = {".vostrel-hf-import-" + dead + "-0", ".out." + dead + ".4.hf-import.tmp"};
    for (const auto& name : left) stdfs::create_directories(f.root / name / "sub");
    const std::string other = ".other." + dead + ".0.hf-import.tmp";  // another output's
    stdfs::create_directory(f.root / other);
    mode_t mask = ::umask(022);
    auto applied = apply_hf_import(f.plan_path, f.plan.plan_id, f.hub);
    ::umask(mask);
    ASSERT_TRUE(applied.ok()) << applied.error().render();
    EXPECT_EQ(f.entries(), (std::vector<std::string>{other, "out", "plan.json"}));
    EXPECT_EQ(stdfs::status(f.root / "out").permissions(), static_cast<stdfs::perms>(0755));
}

}  // namespace
}  // namespace vostrel_core::hub
