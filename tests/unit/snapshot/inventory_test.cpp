/*
 * Covers dataset inventories from path parsing up to the workspace store. Small helpers build PNG
 * bytes and valid records, so the document tests can break one rule at a time and compare the
 * exact error text. Those tests build inventories with from_parts for schema 1 and from_parts_v2
 * for schema 2, then send them through JSON and compare identities. The InventoryScan fixture lays
 * out a real directory for scanning, writing and publishing. Identity is the thread through the
 * later tests: content_id ignores where and when files were seen, while the JSON text does not.
 */
#include "snapshot/inventory.hpp"
#include "snapshot/inventory_store.hpp"
#include "snapshot/inventory_scan.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "snapshot/snapshot.hpp"
#include "store/workspace_store.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::snapshot {
namespace {

namespace stdfs = std::filesystem;
using snapshot::FileRecord;
using testing::TempDir;
using testing::write_file;

// Write callback for libpng. The I/O pointer is the string handed to png_set_write_fn, and the
// bytes are copied because libpng owns the buffer.
void append(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), len);
}

// A w x h PNG with 1 (grey), 3 (RGB) or 4 (RGBA) channels of a gradient.
std::string png(std::uint32_t w, std::uint32_t h, int channels) {
    std::string out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // libpng keeps this pointer, so `out` has to stay in place until writing has ended.
    png_set_write_fn(p, &out, append, nullptr);
    int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(p, info, w, h, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    // One row at 8 bits per sample takes one byte for each channel of each pixel: 40 RGB pixels
    // need 120 bytes.
    std::vector<unsigned char> row(w * static_cast<std::uint32_t>(channels));
    for (std::uint32_t y = 0; y < h; ++y) {
        // The values depend only on position: row 0 starts 0, 7, 14 and row 1 starts at 13. Equal
        // arguments therefore give equal bytes, which lets a scan test hash a second call and
        // compare it with the file.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>((i * 7 + y * 13) & 0xff);
        png_write_row(p, row.data());
    }
    // Writes the closing chunk, so it has to come before the write struct is destroyed.
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

// Builds a record that passes validation. Split, label and logical path are taken from parsing the
// path, because an inventory refuses records whose parts disagree with it. The path must therefore
// follow the ImageFolder layout.
InventoryRecord record(std::string path, std::string hash = std::string(64, 'a')) {
    auto parsed = parse_imagefolder_path(path).value();
    InventoryRecord r;
    r.content_hash = std::move(hash);
    r.label = parsed.label;
    r.logical_path = parsed.logical_path;
    r.relative_path = path;
    r.split = parsed.split;
    // File facts paired with these records elsewhere use the same size of 3 and the same hash of
    // 64 `a` characters, as schema 2 compares the two.
    r.size = 3;
    r.snapshot = std::make_shared<const std::string>("/root");
    return r;
}

SharedText root_text(std::string text = "/root") { return std::make_shared<const std::string>(std::move(text)); }

TEST(ImageFolderPath, Layouts) {
    auto p = parse_imagefolder_path("val/dog/2024/a.PNG").value();
    // Everything after the label belongs to the logical path, subdirectories included, and the
    // upper-case extension still counts as supported.
    EXPECT_EQ(p, (ParsedImagePath{"val", "dog", "2024/a.PNG", true}));
    // An unsupported extension is not a parse error: the layout is fine and just the flag is
    // false.
    EXPECT_FALSE(parse_imagefolder_path("train/cat/a.gif")->supported);
    EXPECT_TRUE(parse_imagefolder_path("train/cat/.x.jpg")->supported);
    EXPECT_EQ(parse_imagefolder_path("train/x.jpg").error().render(), "expected <split>/<label>/<file>: train/x.jpg");
    EXPECT_EQ(parse_imagefolder_path("Train/cat/x.jpg").error().render(),
              "unsupported split \"Train\"; expected one of test, train, val");
    // The empty string and the 4097-character name also lack a split and a label, yet they get the
    // canonical-path message, so that check runs before the layout is looked at.
    for (std::string bad : std::vector<std::string>{"", "/train/a/b.jpg", "train//b.jpg", "train/./b.jpg",
                                                    "train/a\\b.jpg", std::string(4097, 'a')})
        EXPECT_EQ(parse_imagefolder_path(bad).error().render(), "inventory path must be canonical and relative");
}

TEST(FileRecords, ValidateAndNormalize) {
    // Dots are refused only as whole `.` or `..` components. Names that merely begin with dots,
    // even `...`, are allowed.
    for (std::string good : {"train/cat/a.jpg", ".hidden", "a/.b", ".../x", "a b/c"})
        EXPECT_TRUE((FileRecord{std::string(64, '0'), good, 0}).validate().ok()) << good;
    EXPECT_EQ((FileRecord{"A" + std::string(63, '0'), "a", 0}).validate().error().render(),
              "file content_hash must be 64 lowercase hex characters");
    // Hash and path are both wrong here, and the path is the one reported.
    EXPECT_EQ((FileRecord{"bad", "a/../b", 0}).validate().error().render(), "file path must be canonical and relative");
    // The second size is the largest unsigned 64-bit value, so sizes have no smaller upper bound.
    auto sorted = snapshot::normalize_file_records(
        {FileRecord{std::string(64, '1'), "b.txt", 1}, FileRecord{std::string(64, '2'), "a.txt", ~0ull}});
    EXPECT_EQ(sorted->front().relative_path, "a.txt");
    // The path alone decides uniqueness: the differing sizes do not make these two separate
    // entries.
    EXPECT_EQ(snapshot::normalize_file_records(
                  {FileRecord{std::string(64, '1'), "a", 1}, FileRecord{std::string(64, '1'), "a", 2}})
                  .error()
                  .render(),
              "inventory file paths must be unique");
}

TEST(InventoryDocument, ConstructorRules) {
    EXPECT_EQ(DatasetInventory::from_parts(root_text(""), {}, {}, {}, 0).error().render(),
              "inventory root must not be empty");
    // The lists are empty, so the limit applies to the stated number of enumerated files and not
    // just to the entries given.
    EXPECT_EQ(DatasetInventory::from_parts(root_text(), {}, {}, {}, 250001).error().render(),
              "inventory exceeds 250000 entries");
    EXPECT_EQ(DatasetInventory::from_parts(root_text(), {record("train/a/x.jpg"), record("train/a/x.jpg")}, {}, {}, 5)
                  .error()
                  .render(),
              "inventory record paths must be unique");
    EXPECT_EQ(
        DatasetInventory::from_parts(root_text(), {record("train/a/x.jpg")}, {}, {"train/a/x.jpg"}, 5).error().render(),
        "inventory paths cannot be both supported and unsupported");
    // Two records and one unsupported path account for three files, more than the two that were
    // enumerated.
    EXPECT_EQ(
        DatasetInventory::from_parts(root_text(), {record("train/a/x.jpg"), record("train/a/y.jpg")}, {}, {"z"}, 2)
            .error()
            .render(),
        "inventory summary is inconsistent with its entries");
    // Only the label is changed, while the path still says `a`.
    auto bad_label = record("train/a/x.jpg");
    bad_label.label = "b";
    EXPECT_EQ(DatasetInventory::from_parts(root_text(), {bad_label}, {}, {}, 1).error().render(),
              "inventory record does not match its ImageFolder path");
    auto bad_phash = record("train/a/x.jpg");
    bad_phash.perceptual_hash = std::string(15, '0');
    EXPECT_EQ(DatasetInventory::from_parts(root_text(), {bad_phash}, {}, {}, 1).error().render(),
              "inventory perceptual hash must be 16 lowercase hex characters");

    // Sample IDs are treated as a set: they are sorted and the repeated `b` is dropped.
    auto f = InventoryFinding::create("X", "error", "m", {"b", "a", "b"}).value();
    EXPECT_EQ(f.sample_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(InventoryFinding::create("X", "Error", "m", {}).error().render(),
              "inventory finding severity is invalid");
    // The severity is wrong here as well, so this also shows that empty text is reported first.
    EXPECT_EQ(InventoryFinding::create("X", "Error", "", {}).error().render(),
              "inventory finding code and message must not be empty");

    // Findings sort by code, then sample IDs (prefix first), then message.
    auto inv =
        DatasetInventory::from_parts(root_text(), {record("train/b/y.jpg"), record("train/a/x.jpg")},
                                     {InventoryFinding::create("INVALID_LAYOUT", "error", "m", {"q", "r"}).value(),
                                      InventoryFinding::create("INVALID_LAYOUT", "error", "m", {"q"}).value(),
                                      InventoryFinding::create("IMAGE_DECODE_FAILED", "error", "m", {"q"}).value()},
                                     {}, 5)
            .value();
    EXPECT_EQ(inv.records()[0].relative_path, "train/a/x.jpg");
    EXPECT_EQ(inv.findings()[0].code, "IMAGE_DECODE_FAILED");
    EXPECT_EQ(inv.findings()[1].sample_ids.size(), 1u);
    // Five files were enumerated but two records and no unsupported path are listed. Schema 1
    // accepts such a gap, because a file may be named by a finding alone.
    EXPECT_EQ(inv.summary(), (InventorySummary{5, 3, 3, 2, 2, 0}));

    FileRecord extra{std::string(64, 'b'), "z", 1};
    FileRecord fx{std::string(64, 'a'), "train/a/x.jpg", 3};
    // `z` is neither a record nor an unsupported path. Schema 2 has no room for a file that is
    // left unclassified.
    EXPECT_EQ(DatasetInventory::from_parts_v2(root_text(), {fx, extra}, {record("train/a/x.jpg")}, {}, {}, 2)
                  .error()
                  .render(),
              "every schema-2 file must have exactly one adapter classification");
    // `z` is still unclassified, but the count of 3 against two file facts is reported first.
    EXPECT_EQ(DatasetInventory::from_parts_v2(root_text(), {fx, extra}, {record("train/a/x.jpg")}, {}, {}, 3)
                  .error()
                  .render(),
              "schema-2 inventory must contain one file fact per enumerated file");
    // Path and size agree with the record, and the hash differs.
    FileRecord wrong{std::string(64, 'c'), "train/a/x.jpg", 3};
    EXPECT_EQ(
        DatasetInventory::from_parts_v2(root_text(), {wrong}, {record("train/a/x.jpg")}, {}, {}, 1).error().render(),
        "media record does not match its generic file fact");
}

TEST(InventoryDocument, EveryListOutOfOrderIsRefused) {
    // Two entries are needed in each of the four lists, so that swapping the first pair puts any
    // one of them out of order.
    FileRecord fx{std::string(64, 'a'), "train/a/x.jpg", 3}, fy{std::string(64, 'a'), "train/a/y.jpg", 3};
    FileRecord ra{std::string(64, 'b'), "a.txt", 9}, rb{std::string(64, 'b'), "b.txt", 9};
    auto inv = DatasetInventory::from_parts_v2(root_text(), {fx, fy, ra, rb},
                                               {record("train/a/x.jpg"), record("train/a/y.jpg")},
                                               {InventoryFinding::create("A", "info", "m", {"a.txt"}).value(),
                                                InventoryFinding::create("B", "info", "m", {"a.txt"}).value()},
                                               {"a.txt", "b.txt"}, 4)
                   .value();
    const std::string text = inv.to_json().value();
    // Confirms that the untouched text loads, so the refusals below come from the swap.
    ASSERT_TRUE(DatasetInventory::from_json(text).ok());
    for (const char* list : {"files", "findings", "records", "unsupported_paths"}) {
        json::Value doc = json::parse(text).value();
        auto& items = doc.as_object().find(list)->as_array();
        std::swap(items[0], items[1]);
        EXPECT_EQ(DatasetInventory::from_json(json::to_pretty(doc)).error().render(),
                  "inventory summary or ordering is inconsistent")
            << list;
    }
    // Cross-checks of the file facts, walked in path order.
    FileRecord other_x{std::string(64, 'c'), "train/a/x.jpg", 3};
    // Each set keeps four files, so the count check passes and the pairing itself is tested. In
    // the first, w.jpg stands in for x.jpg and leaves that record without a fact. In the second,
    // c.txt replaces b.txt.
    const std::pair<std::vector<FileRecord>, std::string> facts[] = {
        {{fy, ra, rb, FileRecord{std::string(64, 'a'), "train/a/w.jpg", 3}},
         "media record is missing its generic file fact"},
        {{fx, fy, ra, FileRecord{std::string(64, 'a'), "c.txt", 3}},
         "unsupported path is missing its generic file fact"},
        {{other_x, fy, ra, rb}, "media record does not match its generic file fact"},
    };
    for (const auto& [files, message] : facts)
        EXPECT_EQ(DatasetInventory::from_parts_v2(
                      root_text(), files, {record("train/a/x.jpg"), record("train/a/y.jpg")}, {}, {"a.txt", "b.txt"}, 4)
                      .error()
                      .render(),
                  message);
}

// Every list that counts toward the enumerated files is refused at the
// entry past the bound, before the rest of the document is read: the text
// after that entry is left broken, which a reader that went on would report.
TEST(InventoryDocument, EntryListsStopAtTheBound) {
    // An empty document supplies the surrounding text. Its lists print as `[]`, which gives the
    // replacement below a fixed place to work on.
    auto v2 = DatasetInventory::from_parts_v2(root_text(), {}, {}, {}, {}, 0).value();
    const std::string text = v2.to_json().value();
    auto many = [](std::size_t n, const std::string& element) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += element + ",";
        return out + element + ",";  // one past n, then never closed
    };
    // Values such as `h` and `s` have the right JSON type but would fail the record rules. The
    // limit must be reported without those rules being reached.
    const std::string record = R"({"channels":null,"content_hash":"h","decode_error":null,"height":null,"label":"l",)"
                               R"("logical_path":"l/x.png","media_format":null,"mtime_ns":0,"perceptual_hash":null,)"
                               R"("relative_path":"s/l/x.png","size":0,"snapshot":"r","split":"s","width":null})";
    const std::string file = R"(["h","p",0])";
    for (auto [member, element] : {std::pair{"\"unsupported_paths\": []", std::string("\"p\"")},
                                   std::pair{"\"records\": []", record}, std::pair{"\"files\": []", file}}) {
        std::string doc = text;
        // Keeps the member name, colon and space, then puts the overlong list in place of `[]`.
        // The `@` is not valid JSON and marks the point the reader must not get to.
        doc.replace(doc.find(member), std::string(member).size(),
                    std::string(member).substr(0, std::string(member).find(':') + 2) + many(250000, element) + "@");
        auto r = DatasetInventory::from_json(doc);
        ASSERT_FALSE(r.ok()) << member;
        EXPECT_NE(r.error().render().find("inventory exceeds 250000 entries"), std::string::npos)
            << member << ": " << r.error().render().substr(0, 200);
    }
}

TEST(InventoryDocument, RoundTripAndIdentity) {
    auto r = record("train/a/x.jpg");
    r.channels = 3;
    r.width = 640;
    r.height = 480;
    r.media_format = "PNG";
    r.perceptual_hash = "0123456789abcdef";
    // This is -2^100, far outside 64 bits, so the round trip fails if the time is narrowed
    // anywhere.
    r.mtime_ns = -(static_cast<__int128>(1) << 100);
    FileRecord fx{r.content_hash, r.relative_path, r.size};
    FileRecord other{std::string(64, 'b'), "README.md", 9};
    auto v2 = DatasetInventory::from_parts_v2(root_text(), {other, fx}, {r}, {}, {"README.md"}, 2).value();
    // The count is 3 with two files listed, which from_parts allows.
    auto v1 = DatasetInventory::from_parts(root_text(), {r}, {}, {"README.md"}, 3).value();
    for (const DatasetInventory* inv : {&v1, &v2}) {
        std::string text = inv->to_json().value();
        // The size is reported by a separate call, so it has to be kept equal to the length of the
        // real output.
        EXPECT_EQ(inv->serialized_size().value(), text.size());
        auto back = DatasetInventory::from_json(text);
        ASSERT_TRUE(back.ok()) << back.error().render();
        EXPECT_EQ(*back, *inv);
        EXPECT_EQ(back->to_json().value(), text);
        EXPECT_EQ(back->content_id().value(), inv->content_id().value());
        // Unlike the repository lock, this document ends without a line feed.
        EXPECT_EQ(text.back(), '}');
    }
    // The same media under two schemas gives two identities.
    EXPECT_NE(v1.content_id().value(), v2.content_id().value());

    // Touching, another root or another snapshot leaves the identity alone.
    auto touched = r;
    touched.mtime_ns = 5;
    touched.snapshot = root_text("/elsewhere");
    auto same = DatasetInventory::from_parts_v2(root_text("/elsewhere"), {other, fx}, {touched}, {}, {"README.md"}, 2);
    EXPECT_EQ(same->content_id().value(), v2.content_id().value());
    // The text does record the time and both locations, so equal identities do not imply equal
    // documents.
    EXPECT_NE(same->to_json().value(), v2.to_json().value());
    auto changed = r;
    // One pixel of width is a content change and must give a new identity.
    changed.width = 641;
    auto differs = DatasetInventory::from_parts_v2(root_text(), {other, fx}, {changed}, {}, {"README.md"}, 2);
    EXPECT_NE(differs->content_id().value(), v2.content_id().value());

    std::string text = v2.to_json().value();
    // Replaces the first match and works on a copy, so the edits do not build on each other. The
    // text searched for has to occur, as std::string::replace throws when given npos.
    auto edit = [&](std::string from, std::string to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    EXPECT_EQ(
        DatasetInventory::from_json(edit("\"namespace\": \"vostrel\"", "\"namespace\": \"other\"")).error().render(),
        "unsupported inventory namespace other");
    EXPECT_EQ(DatasetInventory::from_json(edit("\"schema_version\": 2", "\"schema_version\": 1")).error().render(),
              "unsupported inventory schema 1");
    EXPECT_EQ(DatasetInventory::from_json(edit("\"failed_files\": 0", "\"failed_files\": 1")).error().render(),
              "inventory summary or ordering is inconsistent");
    // 128-bit refusals are positioned right after the number.
    const std::string mtime = "\"mtime_ns\": -1267650600228229401496703205376";
    const std::string invalid = "invalid inventory JSON for every supported schema: ";
    // The number starts at column 19, so the 3 characters of `1.5` end at column 21 and the 40
    // characters of the long integer at column 58. That integer is one below -2^127, the smallest
    // i128.
    const std::pair<std::string, std::string> mtimes[] = {
        {"1.5", invalid + "invalid type: floating point `1.5`, expected i128 at line 27 column 21"},
        {"-170141183460469231731687303715884105729",
         invalid +
             "invalid value: integer `-170141183460469231731687303715884105729`, expected i128 at line 27 column 58"},
        {"1e999", invalid + "number out of range at line 27 column 23"},
    };
    for (const auto& [bad, message] : mtimes)
        EXPECT_EQ(DatasetInventory::from_json(edit(mtime, "\"mtime_ns\": " + bad)).error().render(), message);
    // Unlike version 1, which is read and then refused by name, 300 already fails while the
    // document is being read.
    auto r300 = DatasetInventory::from_json(edit("\"schema_version\": 2", "\"schema_version\": 300"));
    EXPECT_EQ(r300.error().messages().front(), "invalid inventory JSON for every supported schema");
}

// Gives each test its own dataset in `ds`, inside a temporary directory that also has room for
// output files and a workspace. The eight files cover a good image, two with unexpected channel
// counts, one that cannot be decoded, two with a bad layout and two of unsupported types.
class InventoryScan : public ::testing::Test {
protected:
    void SetUp() override {
        // `Train` and `train` have to be separate directories, so the fixture needs a file system
        // that tells case apart.
        for (auto d : {"train/cat/sub", "val/dog", "Train/cat"}) stdfs::create_directories(root() / d);
        write_file(root() / "train/cat/rgb.png", png(40, 30, 3));
        write_file(root() / "train/cat/sub/grey.PNG", png(8, 8, 1));
        write_file(root() / "val/dog/rgba.png", png(9, 9, 4));
        write_file(root() / "val/dog/broken.jpg", "not a jpeg");
        write_file(root() / "Train/cat/x.jpg", "x");
        write_file(root() / "a.jpg", "x");
        write_file(root() / "README.md", "readme");
        write_file(root() / "train/cat/a.gif", "gif");
    }
    stdfs::path root() const { return tmp_ / "ds"; }
    TempDir tmp_;
};

TEST_F(InventoryScan, FindingsRecordsAndWorkerIndependence) {
    // The arguments after the root are the number of threads and the schema version.
    auto one = scan_inventory_for_schema(root(), 1, 2);
    ASSERT_TRUE(one.ok()) << one.error().render();
    auto eight = scan_inventory_for_schema(root(), 8, 2);
    ASSERT_TRUE(eight.ok());
    // Worker count may change the speed but not the result, so findings and records must not
    // appear in order of completion.
    EXPECT_EQ(*one, *eight);
    EXPECT_EQ(one->to_json().value(), eight->to_json().value());

    const auto& inv = *one;
    // The eight files divide into four records and four unsupported paths. The broken JPEG is
    // among the records, since its layout and extension are fine.
    EXPECT_EQ(inv.summary(), (InventorySummary{8, 3, 5, 4, 4, 4}));
    std::vector<std::string> codes;
    for (const auto& f : inv.findings()) codes.push_back(f.code + " " + f.sample_ids[0] + " " + f.message);
    // Ordered by code and then by path in byte order, which puts `Train` before `a.jpg`.
    EXPECT_EQ(codes, (std::vector<std::string>{
                         "IMAGE_DECODE_FAILED val/dog/broken.jpg cannot decode val/dog/broken.jpg",
                         "INVALID_LAYOUT Train/cat/x.jpg unsupported split \"Train\"; expected one of test, train, val",
                         "INVALID_LAYOUT a.jpg expected <split>/<label>/<file>: a.jpg",
                         "UNEXPECTED_CHANNELS train/cat/sub/grey.PNG expected 3 channels but found 1",
                         "UNEXPECTED_CHANNELS val/dog/rgba.png expected 3 channels but found 4",
                     }));
    EXPECT_EQ(inv.unsupported_paths(),
              (std::vector<std::string>{"README.md", "Train/cat/x.jpg", "a.jpg", "train/cat/a.gif"}));
    // Schema 2 keeps a fact for each file, including those that are not images.
    EXPECT_EQ(inv.files().size(), 8u);
    const InventoryRecord& rgb = inv.records()[0];
    EXPECT_EQ(rgb.relative_path, "train/cat/rgb.png");
    EXPECT_EQ(rgb.width, 40u);
    EXPECT_EQ(rgb.height, 30u);
    EXPECT_EQ(rgb.channels, 3);
    EXPECT_EQ(rgb.media_format, "PNG");
    EXPECT_EQ(rgb.content_hash, blake3::hash_hex(png(40, 30, 3)));
    EXPECT_EQ(*rgb.snapshot, *inv.root());
    EXPECT_EQ(inv.records()[1].logical_path, "sub/grey.PNG");
    // A decoding failure is kept on the record as well as in the findings.
    EXPECT_EQ(inv.records()[2].decode_error, "cannot decode val/dog/broken.jpg");

    // Schema 1: a file with a bad layout is only named by its finding.
    auto v1 = scan_inventory_for_schema(root(), 2, 1).value();
    EXPECT_EQ(v1.unsupported_paths(), (std::vector<std::string>{"README.md", "train/cat/a.gif"}));
    // Four records and two unsupported paths make six. The two files with a bad layout still
    // count, which brings the total to eight.
    EXPECT_EQ(v1.summary().enumerated_files, 8u);
    EXPECT_EQ(scan_inventory_for_schema(root(), 1, 3).error().render(), "unsupported inventory schema 3");
}

TEST_F(InventoryScan, OversizedMediaAndArguments) {
    // One byte over the limit. The content does not matter, because decoding is skipped on size
    // alone.
    std::string big(kMaxMediaBytes + 1, '\0');
    write_file(root() / "train/cat/big.png", big);
    auto v2 = scan_inventory_for_schema(root(), 3, 2).value();
    const InventoryRecord* rec = nullptr;
    for (const auto& r : v2.records())
        if (r.relative_path == "train/cat/big.png") rec = &r;
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->decode_error, "semantic image decode skipped because train/cat/big.png exceeds 33554432 bytes");
    // The file is still hashed in full, so schema 2 can identify media it declines to decode.
    EXPECT_EQ(rec->content_hash, blake3::hash_hex(big));
    EXPECT_FALSE(rec->width.has_value());
    // Schema 1 treats the same file as fatal and returns no inventory at all.
    auto v1 = scan_inventory_for_schema(root(), 1, 1);
    EXPECT_EQ(v1.error().render(), "inventory media exceeds 33554432 bytes: train/cat/big.png");

    // Values just outside both ends of the range. The root does not exist, so getting this message
    // shows that the thread count is checked before the directory is touched.
    for (std::size_t threads : {0, 9}) {
        auto r = scan_inventory_for_schema(tmp_ / "missing", threads, 2);
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(r.error().render(), "threads must be between 1 and 8");
    }
}

TEST_F(InventoryScan, CreateInventoryWritesOutsideOnly) {
    // An inventory written into the dataset would itself become a file of the next scan.
    auto inside = create_inventory(root(), root() / "inv.json", 1);
    EXPECT_EQ(inside.error().render(), "output must stay outside the dataset source");
    // An earlier file at the output path is replaced, not treated as a conflict.
    write_file(tmp_ / "inv.json", "old");
    auto written = create_inventory(root(), tmp_ / "inv.json", 2);
    ASSERT_TRUE(written.ok()) << written.error().render();
    auto loaded = load_inventory(tmp_ / "inv.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_EQ(*loaded, *written);
    EXPECT_EQ(loaded->schema_version(), 2);
}

TEST_F(InventoryScan, StorePublishKeepsTheFirstObjectOfAnIdentity) {
    auto store = store::WorkspaceStore::open(tmp_.path()).value();
    auto first = scan_inventory_for_schema(root(), 1, 2).value();
    std::string id = publish_inventory(store, first).value();
    EXPECT_EQ(id, first.content_id().value());
    stdfs::path object = tmp_ / "objects/inventories" / (id + ".json");
    // Kept to show later that a second publish leaves the stored file byte for byte as it was.
    const std::string bytes = testing::read_file(object);

    // Touched files change the document but not the identity.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "train/cat/rgb.png").c_str(), times, 0), 0);
    auto touched = scan_inventory_for_schema(root(), 1, 2).value();
    // Without a real difference in the text, the next checks would pass even if publishing
    // overwrote the object.
    ASSERT_NE(touched.to_json().value(), bytes);
    EXPECT_EQ(publish_inventory(store, touched).value(), id);
    EXPECT_EQ(testing::read_file(object), bytes);
    // Loading gives back the inventory that was published first, with its original times.
    EXPECT_EQ(load_stored_inventory(store, id).value(), first);

    // An object of another identity under the name is refused both ways.
    auto other = scan_inventory_for_schema(root(), 1, 1).value();
    // Written straight to the object path, as publish_inventory would file it under its own
    // identity.
    write_file(object, other.to_json().value());
    EXPECT_EQ(publish_inventory(store, first).error().render(), "existing workspace inventory has different content");
    EXPECT_EQ(load_stored_inventory(store, id).error().render(),
              "inventory object identity does not match its filename");
}

}  // namespace
}  // namespace vostrel_core::snapshot
