#include "model/visible_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/natural_order.hpp"
#include "engine/key_names.hpp"
#include "support/peak_memory.hpp"
#include "ui/frame_context.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

using Ids = std::vector<std::uint64_t>;
constexpr double kInf = std::numeric_limits<double>::infinity();

Library make_library() {
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    return Library(LibrarySetup{std::move(job_tx),
                                std::move(result_rx),
                                std::move(result_tx),
                                std::make_shared<const fs::path>("/cache"),
                                [] {},
                                {60.0, 200.0},
                                4});
}

// The readings a row of these tests can carry; every field left empty stays absent.
struct Readings {
    std::optional<MusicalKey> key = std::nullopt;
    std::optional<double> bpm = std::nullopt;
    std::optional<double> loudness = std::nullopt;
    std::optional<std::pair<double, double>> range = std::nullopt;  // low, high
    double true_peak = -kInf;
    double duration = 0.0;
    std::optional<SourceFormat> format = std::nullopt;
};

FileState analysed(const Readings& r) {
    AnalysisResult result;
    if (r.key) result.key = KeyReading{*r.key, {}, std::nullopt, {}};
    if (r.bpm) {
        result.tempo.emplace();
        result.tempo->bpm = *r.bpm;
    }
    result.loudness = r.loudness;
    if (r.range) {
        result.loudnessProfile.emplace();
        result.loudnessProfile->rangeLow = r.range->first;
        result.loudnessProfile->rangeHigh = r.range->second;
    }
    result.truePeak = r.true_peak;
    result.duration = r.duration;
    result.format = r.format;
    return FileState::analysed(std::move(result));
}

MusicalKey major(int tonic) { return {tonic, KeyMode::major}; }
MusicalKey minor(int tonic) { return {tonic, KeyMode::minor}; }

Ids ids_of(const std::vector<const LibraryFile*>& rows) {
    Ids ids;
    for (const LibraryFile* row : rows) ids.push_back(row->id);
    return ids;
}

// Ids 1 to 8: keyed files, one file in each state without a reading, an analysed file without a key.
Library search_library() {
    Library library = make_library();
    append_row(library, "/m/Deep.wav", analysed({.key = major(1)}), 1);    // D♭ major, 3B
    append_row(library, "/m/Sharp.flac", analysed({.key = minor(1)}), 1);  // C♯ minor, 12A
    append_row(library, "/m/Low.wav", analysed({.key = minor(9)}), 1);     // A minor, 8A
    append_row(library, "/m/Room 8.wav", analysed({.key = major(7)}), 1);  // G major, 9B
    append_row(library, "/m/Queue.wav", FileState::queued(), 1);           //
    append_row(library, "/m/Broken Tape.wav", FileState::failed(FailureKind::damaged), 1);
    append_row(library, "/m/Gone.mp3", FileState::missing(), 1);
    append_row(library, "/m/Quiet.wav", analysed({.bpm = 100}), 1);  // no key
    return library;
}

// Ids 1 to 5 with values that tie, stand in for missing values, or differ only in case.
Library sort_library() {
    Library library = make_library();
    append_row(library, "/m/track10.wav",
               analysed({minor(9), 120, -10, std::pair{-20.0, -8.0}, -1, 200, SourceFormat{"WAV", 24}}), 1);
    append_row(library, "/m/Track2.wav",
               analysed({major(0), 90, -14, std::nullopt, -kInf, 0, SourceFormat{"MP3", std::nullopt}}), 1);
    append_row(library, "/m/a.wav", FileState::queued(), 1);
    append_row(library, "/m/b.wav",
               analysed({major(8), 90, -14, std::pair{-30.0, -25.0}, 0.5, 200, SourceFormat{"WAV", 16}}), 1);
    append_row(library, "/m/c.wav", analysed({.true_peak = -3, .duration = 30}), 1);
    return library;
}

Ids table_ids(const Library& library, std::string_view search, std::optional<SortOrder> sort) {
    VisibleRowsMemos memos;
    return visible_row_ids(library, search, sort, ViewMode::WholeList, memos);
}

// The ids of `positions` as `sort_row_positions` orders them.
Ids sorted_position_ids(const Library& library, std::vector<std::size_t> positions, SortOrder sort) {
    sort_row_positions(positions, library.rows, sort);
    Ids ids;
    for (const std::size_t p : positions) ids.push_back(library.rows[p].id);
    return ids;
}

// The ids of `positions` in a stable sort of `keys` (by position) under `less`, or its reverse.
template <class Key, class Less>
Ids reference_ids(const Library& library, const std::vector<std::size_t>& positions,
                  const std::vector<Key>& keys, bool up, Less less) {
    std::vector<std::size_t> want = positions;
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
        return up ? less(keys[a], keys[b]) : less(keys[b], keys[a]);
    });
    Ids ids;
    for (const std::size_t p : want) ids.push_back(library.rows[p].id);
    return ids;
}

// The positions of a query's rows as they may come: every third row, and the same backwards.
std::vector<std::vector<std::size_t>> some_positions(std::size_t rows) {
    std::vector<std::size_t> every_third;
    for (std::size_t i = 1; i < rows; i += 3) every_third.push_back(i);
    return {every_third, std::vector<std::size_t>(every_third.rbegin(), every_third.rend())};
}

}  // namespace

TEST(VisibleRowsTexts, FileStem) {
    struct Case {
        const char* name;
        fs::path path;
        std::string want;
    };
    const Case cases[] = {
        {"the part from the last dot on goes", "/m/Song.Final.wav", "Song.Final"},
        {"a leading dot alone stays", "/m/.hidden", ".hidden"},
        {"no dot stays whole", "/m/README", "README"},
        {"a trailing dot goes", "/m/name.", "name"},
        {"the name .. stays whole", "/m/..", ".."},
        {"a trailing slash is ignored", "/m/song.wav/", "song"},
        {"no folder", "song.wav", "song"},
        {"a root has no last name", "/", ""},
        {"empty", "", ""},
        {"invalid bytes become U+FFFD", "/m/a\xff.wav", "a\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_stem_text(c.path), c.want);
    }
}

TEST(VisibleRowsTexts, KeyTexts) {
    EXPECT_EQ(long_key_text(major(1)), "D\u266D major");
    EXPECT_EQ(long_key_text(minor(1)), "C\u266F minor");
    EXPECT_EQ(long_key_text(minor(8)), "G\u266F minor");
    EXPECT_EQ(normalise_key_for_search("D\u266D major"), "db major");
    EXPECT_EQ(normalise_key_for_search("C\u266Fm"), "c#m");
    EXPECT_EQ(normalise_key_for_search("\u00C9TUDE \u0130"),
              "\u00E9tude i\u0307");  // full lower-case mapping
}

TEST(VisibleRowsSearch, QueriesFindRowsByStemAndKey) {
    const Library library = search_library();
    struct Case {
        const char* name;
        std::string search;
        Ids want;
    };
    const Case cases[] = {
        {"empty text keeps every row in list order", "", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"white space only keeps every row", " \t\u3000", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Camelot code with blanks around", " 8A ", {3}},
        {"8 is no Camelot code: stems only", "8", {4}},
        {"a: major keys, A minor, stems with a", "a", {1, 2, 3, 4, 6}},
        {"flat spelled b", "db", {1}},
        {"upper case query is lowered", "DB", {1}},
        {"short minor name", "c#m", {2}},
        {"sharp spelled #", "c#", {2}},
        {"the flat sign itself finds no key", "d\u266D", {}},
        {"mode word", "minor", {2, 3}},
        {"Camelot code must be whole", "12", {}},
        {"Camelot code of a minor key", "12a", {2}},
        {"failed row by stem", "tape", {6}},
        {"queued row by stem", "queue", {5}},
        {"missing row by stem", "gone", {7}},
        {"the extension is not searched", "wav", {}},
        {"Unicode blanks are trimmed", "\u00A0Deep\u2003", {1}},
        {"no match", "xyz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VisibleRowsMemos memos;
        EXPECT_EQ(visible_row_ids(library, c.search, std::nullopt, ViewMode::OneFile, memos), c.want);
        EXPECT_EQ(visible_row_ids(library, c.search, SortOrder{TableColumn::DateAdded, true},
                                  ViewMode::WholeList, memos),
                  c.want);
    }
}

// The search field promises BPM: a whole number finds the rows whose tempo rounds to it, a number
// with decimals the rows that read it at those decimals; the tempo factor counts, as in the cell.
TEST(VisibleRowsSearch, NumbersFindRowsByTheirTempo) {
    Library library = make_library();
    append_row(library, "/m/One.wav", analysed({.bpm = 128.0}), 1);
    append_row(library, "/m/Two.wav", analysed({.bpm = 127.6}), 1);
    append_row(library, "/m/Three.wav", analysed({.bpm = 128.5}), 1);
    const std::uint64_t doubled = append_row(library, "/m/Four.wav", analysed({.bpm = 64.0}), 1);
    append_row(library, "/m/128 edit.wav", FileState::queued(), 1);
    append_row(library, "/m/Five.wav", analysed({.key = major(0)}), 1);
    for (LibraryFile& row : library.rows)
        if (row.id == doubled) row.tempo_factor = 2.0;
    struct Case {
        const char* name;
        std::string search;
        Ids want;
    };
    const Case cases[] = {
        {"a whole number: the rounded tempo, and stems", "128", {1, 2, 4, 5}},
        {"one decimal", "128.5", {3}},
        {"two decimals as the cell shows them", "128.50", {3}},
        {"127.6 is not 128.0 at one decimal", "127.6", {2}},
        {"the tempo factor's reading, not the stored one", "64", {}},
        {"a part of a number finds stems only", "12", {5}},
        {"not a number", "128bpm", {}},
        {"a lone dot is no tempo", "128.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table_ids(library, c.search, std::nullopt), c.want);
    }
}

// Typed a letter at a time into one list, each query shows what it finds afresh, also where the
// longer query finds rows the shorter one did not: a Camelot code, a short key name and a tempo
// must equal the query.
TEST(VisibleRowsSearch, TypingALetterAtATimeShowsWhatTheWholeQueryFinds) {
    Library library = search_library();
    append_row(library, "/m/Fast.wav", analysed({.bpm = 128.0}), 1);
    const std::optional<SortOrder> sorts[] = {std::nullopt, SortOrder{TableColumn::Bpm, false}};
    for (const auto& sort : sorts) {
        for (const std::string word : {"12a", "8a", "c#m", "deep", "minor", "128", " low"}) {
            VisibleRowsMemos memos;
            std::string text;
            for (const char letter : word) {
                text += letter;
                SCOPED_TRACE(text);
                Ids fresh;
                for (const LibraryFile& row : library.rows) {
                    const std::string query = search_query(text);
                    if (query.empty() || search_matches(row, query)) fresh.push_back(row.id);
                }
                const Ids shown = visible_row_ids(library, text, sort, ViewMode::WholeList, memos);
                EXPECT_EQ(shown, table_ids(library, text, sort));
                if (!sort) {
                    EXPECT_EQ(shown, fresh);
                }
            }
        }
    }
}

TEST(VisibleRowsSort, EachColumnBothDirections) {
    const Library library = sort_library();
    struct Case {
        TableColumn column;
        Ids ascending, descending;
    };
    // Row 3 is queued; row 5 is analysed with neither key, tempo, loudness, range nor format; rows 2
    // and 4 tie on tempo and loudness, rows 1 and 4 on length: ties keep list order both ways.
    const Case cases[] = {
        {TableColumn::DateAdded, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
        {TableColumn::Delivery, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
        {TableColumn::Name, {3, 4, 5, 2, 1}, {1, 2, 5, 4, 3}},      // natural: Track2 before track10
        {TableColumn::Camelot, {4, 1, 2, 3, 5}, {3, 5, 2, 1, 4}},   // 4B, 8A, 8B, none
        {TableColumn::Key, {1, 4, 2, 3, 5}, {3, 5, 2, 4, 1}},       // "A minor" < "A♭ major" by bytes
        {TableColumn::Bpm, {2, 4, 1, 3, 5}, {3, 5, 1, 2, 4}},       // none last
        {TableColumn::Loudness, {3, 5, 2, 4, 1}, {1, 2, 4, 3, 5}},  // none first
        {TableColumn::Range, {2, 3, 5, 4, 1}, {1, 4, 2, 3, 5}},     // row 2 has no profile
        {TableColumn::TruePeak, {2, 3, 5, 1, 4}, {4, 1, 5, 2, 3}},  // a real −∞ ties with none
        {TableColumn::Length, {2, 3, 5, 1, 4}, {1, 4, 5, 2, 3}},    // none among the 0 s rows
        {TableColumn::Format, {2, 4, 1, 3, 5}, {3, 5, 1, 4, 2}},    // MP3 0, WAV 16, WAV 24, "~"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.column));
        EXPECT_EQ(table_ids(library, "", SortOrder{c.column, true}), c.ascending);
        EXPECT_EQ(table_ids(library, "", SortOrder{c.column, false}), c.descending);
        // The sort a query's rows take gives the same order as the whole table's.
        for (const bool up : {true, false}) {
            std::vector<std::size_t> positions(library.rows.size());
            for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
            sort_row_positions(positions, library.rows, SortOrder{c.column, up});
            Ids ids;
            for (const std::size_t p : positions) ids.push_back(library.rows[p].id);
            EXPECT_EQ(ids, up ? c.ascending : c.descending) << up;
        }
    }
    // The sort applies to the filtered rows only.
    EXPECT_EQ(table_ids(library, "track", SortOrder{TableColumn::Name, false}), (Ids{1, 2}));
}

// The Name and Format columns sort by keys made once per row, a few of their bytes at a time: over
// many names (shared beginnings longer than the bytes taken at once, names alike for their first
// bytes and apart after, numbers with leading zeros and of 8 and 9 digits, case and letters beyond
// ASCII, names equal in other folders) the order is the one `natural_compare` gives, ties in list
// order, both ways, for the whole table and for a query's rows in any order.
TEST(VisibleRowsSort, ByNameAgreesWithNaturalOrderOverManyNames) {
    const std::vector<std::string> parts = {
        "track",    "Track",    "TRACK",    " ",        "-",         "0",
        "1",        "01",       "001",      "10",       "9",         "12345678901234567890",
        "\xC3\x84", "\xC3\xA4", "\xC3\xA9", "\xC3\x9F", "ss",        "a",
        "B",        ".",        "~",        "99999999", "123456789", "alikealike"};
    for (const std::string shared : {"", "An intro that every name here shares "}) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2500}}) {
            SCOPED_TRACE(shared + std::to_string(count));
            Library library = make_library();
            std::uint32_t seed = 12345;
            const auto next = [&seed] {
                seed = seed * 1664525u + 1013904223u;
                return seed >> 8;
            };
            std::vector<std::pair<std::string, std::uint64_t>> reference;
            for (std::size_t i = 0; i < count; ++i) {
                std::string stem = shared;
                for (std::uint32_t k = 0, n = 1 + next() % 4; k < n; ++k)
                    stem += parts[next() % parts.size()];
                const std::string path = "/m/" + std::to_string(next() % 5) + "/" + stem + ".wav";
                reference.emplace_back(file_stem_text(fs::path(path)),
                                       append_row(library, path, FileState::queued(), 1));
            }
            ++library.rows_version;
            for (const bool up : {true, false}) {
                std::vector<std::pair<std::string, std::uint64_t>> want = reference;
                std::stable_sort(want.begin(), want.end(), [up](const auto& a, const auto& b) {
                    const int c = natural_compare(a.first, b.first);
                    return up ? c < 0 : c > 0;
                });
                Ids ids;
                for (const auto& [stem, id] : want) ids.push_back(id);
                EXPECT_EQ(table_ids(library, "", SortOrder{TableColumn::Name, up}), ids) << up;
            }
            std::vector<std::string> stems;
            for (const auto& [stem, id] : reference) stems.push_back(stem);
            const auto natural_less = [](const std::string& a, const std::string& b) {
                return natural_compare(a, b) < 0;
            };
            for (const std::vector<std::size_t>& positions : some_positions(count)) {
                for (const bool up : {true, false}) {
                    EXPECT_EQ(sorted_position_ids(library, positions, SortOrder{TableColumn::Name, up}),
                              reference_ids(library, positions, stems, up, natural_less))
                        << up;
                }
            }
        }
    }
}

// The Format column over many rows of a few formats (whole runs of equal texts, texts apart only by
// case): natural order of the texts, equal texts in list order, both ways.
TEST(VisibleRowsSort, ByFormatKeepsEqualFormatsInListOrder) {
    Library library = make_library();
    const std::optional<SourceFormat> formats[] = {
        SourceFormat{"WAV", 16},  SourceFormat{"wav", 16},           SourceFormat{"WAV", 24},
        SourceFormat{"FLAC", 24}, SourceFormat{"MP3", std::nullopt}, std::nullopt};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::optional<SourceFormat>& format = formats[(i * 7 + i / 13) % std::size(formats)];
        append_row(library, "/m/" + std::to_string(i) + ".wav",
                   i % 11 == 0 ? FileState::queued() : analysed({.format = format}), 1);
        texts.push_back(format_sort_text(library.rows.back()));
    }
    ++library.rows_version;
    const auto natural_less = [](const std::string& a, const std::string& b) {
        return natural_compare(a, b) < 0;
    };
    std::vector<std::size_t> all(library.rows.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (const bool up : {true, false}) {
        EXPECT_EQ(table_ids(library, "", SortOrder{TableColumn::Format, up}),
                  reference_ids(library, all, texts, up, natural_less))
            << up;
        for (const std::vector<std::size_t>& positions : some_positions(library.rows.size()))
            EXPECT_EQ(sorted_position_ids(library, positions, SortOrder{TableColumn::Format, up}),
                      reference_ids(library, positions, texts, up, natural_less))
                << up;
        // After a number column's order, whose keys' room the next order takes over.
        VisibleRowsMemos memos;
        visible_row_ids(library, "", SortOrder{TableColumn::Bpm, up}, ViewMode::WholeList, memos);
        EXPECT_EQ(
            visible_row_ids(library, "", SortOrder{TableColumn::Format, up}, ViewMode::WholeList, memos),
            reference_ids(library, all, texts, up, natural_less))
            << up;
    }
}

// The Key column over every key and rows without one, many times each: the order of the key texts'
// bytes, equal keys in list order, both ways.
TEST(VisibleRowsSort, ByKeyAgreesWithTheKeyTextsOverEveryKey) {
    Library library = make_library();
    std::vector<std::pair<std::string, std::uint64_t>> reference;
    std::uint32_t seed = 777;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t pick = (seed >> 8) % 25;
        const FileState state =
            pick == 24 ? FileState::queued()
                       : analysed({.key = MusicalKey{static_cast<std::int32_t>(pick / 2),
                                                     pick % 2 == 0 ? KeyMode::major : KeyMode::minor}});
        const std::uint64_t id = append_row(library, "/m/" + std::to_string(i) + ".wav", state, 1);
        reference.emplace_back(key_sort_text(library.rows.back()), id);
    }
    ++library.rows_version;
    for (const bool up : {true, false}) {
        std::vector<std::pair<std::string, std::uint64_t>> want = reference;
        std::stable_sort(want.begin(), want.end(), [up](const auto& a, const auto& b) {
            return up ? a.first < b.first : b.first < a.first;
        });
        Ids ids;
        for (const auto& [text, id] : want) ids.push_back(id);
        EXPECT_EQ(table_ids(library, "", SortOrder{TableColumn::Key, up}), ids) << up;
    }
}

TEST(VisibleRowsSort, TempoFactorScalesAndRoundsTheBpmKey) {
    Library library = make_library();
    const auto add = [&](double bpm, double factor) {
        const std::uint64_t id = append_row(library, "/m/x.wav", analysed({.bpm = bpm}), 1);
        library.rows.back().tempo_factor = factor;
        return id;
    };
    add(60.004, 1.0);  // 1: unrounded
    add(120.0, 0.5);   // 2: 60.00
    add(60.003, 1.0);  // 3: unrounded
    add(30.004, 2.0);  // 4: 60.008 rounds to 60.01
    EXPECT_EQ(table_ids(library, "", SortOrder{TableColumn::Bpm, true}), (Ids{2, 3, 1, 4}));

    add(120.25, 0.5);  // 5: 60.125 exactly; the half goes away from zero
    EXPECT_EQ(scaled_bpm(library.rows.back()), 60.13);
    EXPECT_EQ(scaled_bpm(library.rows[0]), 60.004);
}

TEST(VisibleRowsSort, NumbersFollowTotalOrder) {
    Library library = make_library();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double lufs : {nan, 0.0, -0.0, -nan, 3.0, -kInf}) {
        append_row(library, "/m/x.wav", analysed({.loudness = lufs}), 1);
    }
    // −NaN < −∞ < −0 < +0 < 3 < +NaN.
    EXPECT_EQ(table_ids(library, "", SortOrder{TableColumn::Loudness, true}), (Ids{4, 6, 3, 2, 5, 1}));
}

// Every number column over many rows whose values spread from the least to the greatest doubles (so
// that no single word holds the bits that differ), with zeros of both signs, NaNs, infinities,
// values alike in all but their last bit and runs of equal values long and short: IEEE 754
// totalOrder, equal keys in the order they come, both ways, for the whole table and for a query's
// rows in any order.
TEST(VisibleRowsSort, NumbersAgreeWithTotalOrderOverManyRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double special[] = {0.0,
                              -0.0,
                              nan,
                              -nan,
                              kInf,
                              -kInf,
                              std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::max(),
                              1.0,
                              std::nextafter(1.0, 2.0),
                              128.0};
    const auto ordered = [](double v) {
        const auto bits = std::bit_cast<std::int64_t>(v);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    const auto total_less = [&ordered](double a, double b) { return ordered(a) < ordered(b); };
    for (const bool spread : {true, false}) {
        SCOPED_TRACE(spread);
        Library library = make_library();
        std::vector<double> loudness, bpm, length;
        std::uint32_t seed = 4242;
        const auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        for (std::size_t i = 0; i < 4000; ++i) {
            // A long run of 128 in the middle, short runs of the specials, and values of every size.
            double value = i >= 1500 && i < 1900 ? 128.0 : special[next() % std::size(special)];
            if (spread && next() % 2 == 0)
                value = std::ldexp(static_cast<double>(next()) - 8e6, static_cast<int>(next() % 2000) - 1000);
            if (!spread && next() % 2 == 0) value = 100.0 + static_cast<double>(next() % 50);
            const bool without = next() % 17 == 0;
            append_row(library, "/m/x.wav",
                       without ? FileState::queued()
                               : analysed({.bpm = value, .loudness = value, .duration = value}),
                       1);
            loudness.push_back(without ? -kInf : value);
            bpm.push_back(without ? kInf : value);
            length.push_back(without ? 0.0 : value);
        }
        ++library.rows_version;
        std::vector<std::size_t> all(library.rows.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        const std::pair<TableColumn, const std::vector<double>*> columns[] = {
            {TableColumn::Loudness, &loudness}, {TableColumn::Bpm, &bpm}, {TableColumn::Length, &length}};
        for (const auto& [column, keys] : columns) {
            SCOPED_TRACE(static_cast<int>(column));
            for (const bool up : {true, false}) {
                EXPECT_EQ(table_ids(library, "", SortOrder{column, up}),
                          reference_ids(library, all, *keys, up, total_less))
                    << up;
                for (const std::vector<std::size_t>& positions : some_positions(library.rows.size()))
                    EXPECT_EQ(sorted_position_ids(library, positions, SortOrder{column, up}),
                              reference_ids(library, positions, *keys, up, total_less))
                        << up;
            }
        }
    }
}

TEST(VisibleRowsMemo, RecomputesOnlyWhenAnInputChanged) {
    Library library = search_library();
    VisibleRowsMemos memos;
    const auto table = [&](std::string_view search, std::optional<SortOrder> sort) {
        return ids_of(filter_and_sort_rows(library, search, sort, ViewMode::WholeList, memos));
    };
    const auto sidebar = [&](std::string_view search) {
        return ids_of(filter_and_sort_rows(library, search, std::nullopt, ViewMode::OneFile, memos));
    };
    const SortOrder by_name{TableColumn::Name, true};
    ASSERT_EQ(table("db", by_name), (Ids{1}));
    ASSERT_EQ(sidebar("db"), (Ids{1}));

    // A change the rows version does not record stays unseen: both memos are kept, and asking for one
    // list does not invalidate the other.
    library.rows[0].state = FileState::queued();
    EXPECT_EQ(table("db", by_name), (Ids{1}));
    EXPECT_EQ(sidebar("db"), (Ids{1}));
    EXPECT_EQ(table("db", by_name), (Ids{1}));

    // A new rows version recomputes.
    ++library.rows_version;
    EXPECT_EQ(table("db", by_name), (Ids{}));
    EXPECT_EQ(sidebar("db"), (Ids{}));

    // A new search text recomputes; added blanks give the same rows but are recorded as typed.
    EXPECT_EQ(table(" deep ", by_name), (Ids{1}));
    EXPECT_EQ(memos.table_rows_memo->search_text, " deep ");
    EXPECT_EQ(table("deep", by_name), (Ids{1}));
    EXPECT_EQ(memos.table_rows_memo->search_text, "deep");

    // A changed sort recomputes, and none differs from some; the sidebar never records a sort.
    EXPECT_EQ(table("db", by_name), (Ids{}));
    library.rows[0].state = analysed({.key = major(1)});  // unrecorded again
    EXPECT_EQ(table("db", by_name), (Ids{}));
    EXPECT_EQ(table("db", SortOrder{TableColumn::Name, false}), (Ids{1}));
    library.rows[0].state = FileState::queued();  // unrecorded again
    EXPECT_EQ(table("db", std::nullopt), (Ids{}));
    EXPECT_EQ(memos.sidebar_rows_memo->sort, std::nullopt);

    // A changed row count recomputes under the same version: a stale memo would show the row that
    // took the removed row's place.
    ++library.rows_version;
    ASSERT_EQ(table("deep", std::nullopt), (Ids{1}));
    ASSERT_EQ(sidebar("deep"), (Ids{1}));
    library.rows.erase(library.rows.begin());
    EXPECT_EQ(table("deep", std::nullopt), (Ids{}));
    EXPECT_EQ(sidebar("deep"), (Ids{}));
}

// The restore and the analysis change the rows' states at nearly every frame. Without a query or a
// sort the order is every row in list order, so a new rows version alone does not walk the rows
// again; a query or a sort, which the states feed, does.
TEST(VisibleRowsMemo, WithoutQueryOrSortANewRowsVersionKeepsTheOrder) {
    Library library = search_library();
    VisibleRowsMemos memos;
    const auto all_ids = [&] {
        Ids ids;
        for (const LibraryFile& row : library.rows) ids.push_back(row.id);
        return ids;
    };
    struct Case {
        const char* why;
        ViewMode list;
        std::string_view search;
        std::optional<SortOrder> sort;
        std::uint64_t made_per_version;  // walks of the rows at each new rows version
    };
    const Case cases[] = {
        {"sidebar, no query", ViewMode::OneFile, "", std::nullopt, 0},
        {"sidebar, blanks only", ViewMode::OneFile, "  ", std::nullopt, 0},
        {"table, no query, list order", ViewMode::WholeList, "", std::nullopt, 0},
        {"table, a query", ViewMode::WholeList, "db", std::nullopt, 1},
        {"table, by name: the paths alone matter", ViewMode::WholeList, "",
         SortOrder{TableColumn::Name, true}, 0},
        {"table, by date added descending", ViewMode::WholeList, "", SortOrder{TableColumn::DateAdded, false},
         0},
        {"table, by name with a query", ViewMode::WholeList, "e", SortOrder{TableColumn::Name, true}, 1},
        {"table, by key text", ViewMode::WholeList, "", SortOrder{TableColumn::Key, true}, 1},
        {"sidebar, a query", ViewMode::OneFile, "deep", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        memos = {};
        const auto rows = [&] {
            return ids_of(filter_and_sort_rows(library, c.search, c.sort, c.list, memos));
        };
        const Ids first = rows();
        EXPECT_EQ(memos.visible_rows_made, 1u);
        // The drawn lists' view gives the same rows, without walking them again.
        const VisibleRows visible = visible_rows(library, c.search, c.sort, c.list, memos);
        Ids drawn;
        for (std::size_t i = 0; i < visible.size(); ++i) drawn.push_back(visible[i]->id);
        EXPECT_EQ(drawn, first);
        EXPECT_EQ(memos.visible_rows_made, 1u);
        for (int frame = 0; frame < 4; ++frame) {
            library.rows[1].state = frame % 2 ? FileState::queued() : FileState::missing();
            ++library.rows_version;
            EXPECT_EQ(rows(), first);
        }
        EXPECT_EQ(memos.visible_rows_made, 1u + 4 * c.made_per_version);
        if (c.search.find_first_not_of(' ') == std::string_view::npos && !c.sort) {
            EXPECT_EQ(first, all_ids());
        }
    }
    // A changed count is seen even without a query: a removed row leaves the order.
    memos = {};
    ASSERT_EQ(ids_of(filter_and_sort_rows(library, "", std::nullopt, ViewMode::OneFile, memos)), all_ids());
    library.rows.erase(library.rows.begin());
    EXPECT_EQ(ids_of(filter_and_sort_rows(library, "", std::nullopt, ViewMode::OneFile, memos)), all_ids());
    EXPECT_EQ(memos.visible_rows_made, 2u);
}

TEST(VisibleRowsMemo, IdsFollowTheCurrentViewAndTheSidebarIsNeverSorted) {
    const Library library = sort_library();
    VisibleRowsMemos memos;
    const SortOrder by_name{TableColumn::Name, true};
    EXPECT_EQ(visible_row_ids(library, "", by_name, ViewMode::WholeList, memos), (Ids{3, 4, 5, 2, 1}));
    EXPECT_EQ(visible_row_ids(library, "", by_name, ViewMode::OneFile, memos), (Ids{1, 2, 3, 4, 5}));
    EXPECT_EQ(visible_row_ids(library, "", by_name, ViewMode::WholeList, memos), (Ids{3, 4, 5, 2, 1}));
}

TEST(VisibleRowsScroll, RowIntoView) {
    struct Case {
        const char* name;
        ViewMode view;
        bool compact;
        float offset, viewport;
        std::size_t position;
        float want;
    };
    const Case cases[] = {
        {"table: below the view, bottom 8 above the edge", ViewMode::WholeList, false, 0, 300, 10, 42},
        {"sidebar: above the view, top to the top", ViewMode::OneFile, false, 100, 300, 0, 0},
        {"table: inside the view stays", ViewMode::WholeList, false, 0, 300, 2, 0},
        {"table: bottom exactly at the edge stays", ViewMode::WholeList, false, 0, 304, 9, 0},
        {"sidebar compact: 3 × 31 + 31 − 100 + 8", ViewMode::OneFile, true, 0, 100, 3, 32},
        {"table compact: top pad counts", ViewMode::WholeList, true, 500, 300, 1, 28},
        {"sidebar: 2 × 47 + 47 − 100 + 8", ViewMode::OneFile, false, 0, 100, 2, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t area = row_list_geometry(c.view, c.compact).scroll_area;
        ui::ScrollStates states;
        states[area] = ui::ScrollState{1.0, c.offset, 5000, c.viewport};
        scroll_row_into_view(states, c.view, c.compact, c.position, 7.5);
        EXPECT_EQ(states[area].offset, c.want);
        EXPECT_EQ(states[area].last_scrolled, 7.5);
        EXPECT_EQ(states[area].viewport_height, c.viewport);
    }
}

TEST(VisibleRowsScroll, ListNotDrawnYetIsLeftAlone) {
    ui::ScrollStates states;
    states[0] = ui::ScrollState{1.0, 100, 5000, 300};  // the sidebar's area only
    scroll_row_into_view(states, ViewMode::WholeList, false, 0, 7.5);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].offset, 100);
    EXPECT_EQ(states[0].last_scrolled, 1.0);
}

// The .flac, .mp3 and .wav of one song would look alike in a list of stems: where a stem repeats,
// the row's title is its whole file name; a stem of its own stays short.
TEST(VisibleRowsTexts, RepeatedStemsShowTheirExtension) {
    Library library = make_library();
    append_row(library, "/a/Song.flac", FileState::queued(), 1);
    append_row(library, "/b/Song.mp3", FileState::queued(), 1);
    append_row(library, "/a/Other.wav", FileState::queued(), 1);
    append_row(library, "/c/song.wav", FileState::queued(), 1);  // another case is another name
    VisibleRowsMemos memos;
    std::vector<std::string> titles;
    for (const LibraryFile& row : library.rows) titles.push_back(row_title_text(library, row, memos));
    EXPECT_EQ(titles, (std::vector<std::string>{"Song.flac", "Song.mp3", "Other", "song"}));

    // Once the twin is gone, the name alone tells the row apart again.
    library.rows.erase(library.rows.begin() + 1);
    ++library.rows_version;
    EXPECT_EQ(row_title_text(library, library.rows[0], memos), "Song");
    // A new twin under the same version but a new count is seen too.
    append_row(library, "/d/Other.aiff", FileState::queued(), 1);
    EXPECT_EQ(row_title_text(library, library.rows[1], memos), "Other.wav");
}

// Rows removed and put back, and a new row with a removed row's stem: the titles are those a list
// made afresh shows, and removing rows whose stems were their own does not count every stem again.
// Rows added while a saved list is read take ids from 2^32 on: their removal marks their own ids,
// not a bit for every id below them (half a gigabyte).
TEST(VisibleRowsTexts, TitlesFollowRowsRemovedAndPutBack) {
    for (const std::uint64_t first_id : {std::uint64_t{1}, (std::uint64_t{1} << 32) + 5}) {
        SCOPED_TRACE(::testing::Message() << "ids from " << first_id);
        Library library = make_library();
        library.next_file_id = first_id;
        for (const char* p : {"/a/Song.flac", "/b/Song.mp3", "/a/Other.wav", "/a/Lone.wav", "/a/Last.wav"})
            append_row(library, p, FileState::queued(), 1);
        VisibleRowsMemos memos;
        const auto check = [&library, &memos](const char* when) {
            SCOPED_TRACE(when);
            VisibleRowsMemos fresh;
            for (const LibraryFile& row : library.rows)
                EXPECT_EQ(row_title_text(library, row, memos), row_title_text(library, row, fresh))
                    << row.path;
        };
        check("at first");
        const std::uint64_t made = memos.repeated_names_made;

        const LibraryFile lone = library.rows[3];
        library.rows.erase(library.rows.begin() + 3);
        note_rows_moved(library);
        const long peak_before = kestrune::testing::peak_kilobytes();
        check("a row whose stem was its own removed");
        EXPECT_EQ(memos.repeated_names_made, made) << "no stem counted again";
        EXPECT_LT(kestrune::testing::peak_kilobytes() - peak_before, 64 * 1024)
            << "kilobytes taken at the peak";

        append_row(library, "/c/Lone.aiff", FileState::queued(), 1);
        check("a new row with the removed row's stem");
        library.rows.insert(library.rows.begin() + 3, lone);
        note_rows_moved(library);
        check("the removed row put back beside it");

        library.rows.erase(library.rows.begin() + 1);
        note_rows_moved(library);
        check("one of a pair removed: its twin's stem is its own again");
        library.rows.erase(library.rows.begin() + 2);
        note_rows_moved(library);
        check("and one of the other pair");
    }
}

// States change under the restore and the analysis at every frame; the repeated names are found
// again only when a path changed, not at each new rows version.
TEST(VisibleRowsTexts, RepeatedNamesAreFoundAgainOnlyWhenAPathChanges) {
    Library library = make_library();
    append_row(library, "/a/Song.flac", FileState::queued(), 1);
    append_row(library, "/b/Song.mp3", FileState::queued(), 1);
    append_row(library, "/a/Other.wav", FileState::queued(), 1);
    VisibleRowsMemos memos;
    EXPECT_EQ(row_title_text(library, library.rows[0], memos), "Song.flac");
    for (int frame = 0; frame < 5; ++frame) {
        library.rows[2].state = FileState::missing();
        ++library.rows_version;
        EXPECT_EQ(row_title_text(library, library.rows[0], memos), "Song.flac");
    }
    EXPECT_EQ(memos.repeated_names_made, 1u);
    // A path changed in place (a relink, a file found elsewhere) is seen under the new version.
    library.rows[1].path = "/b/Other.mp3";
    ++library.rows_version;
    ++library.paths_version;
    EXPECT_EQ(row_title_text(library, library.rows[0], memos), "Song");
    EXPECT_EQ(row_title_text(library, library.rows[1], memos), "Other.mp3");
    EXPECT_EQ(memos.repeated_names_made, 2u);
}

// One file name in several folders: each row's title adds as many of its last folders as tell it
// apart from the others of that name; a whole folder starts at the root.
TEST(VisibleRowsTexts, OneNameInTwoFoldersShowsTheFolderThatTellsThemApart) {
    struct Case {
        const char* why;
        std::vector<const char*> paths;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"two discs",
         {"/m/Disc 1/01.flac", "/m/Disc 2/01.flac"},
         {"01.flac \u2014 Disc 1", "01.flac \u2014 Disc 2"}},
        {"the same last folder",
         {"/m/Live/2019/a.wav", "/m/Studio/2019/a.wav", "/m/b.wav"},
         {"a.wav \u2014 Live/2019", "a.wav \u2014 Studio/2019", "b"}},
        {"one folder inside the other",
         {"/m/a.wav", "/m/sub/a.wav"},
         {"a.wav \u2014 /m", "a.wav \u2014 sub"}},
        {"only the stem shared: the extension is enough", {"/x/a.wav", "/y/a.flac"}, {"a.wav", "a.flac"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Library library = make_library();
        for (const char* path : c.paths) append_row(library, path, FileState::queued(), 1);
        VisibleRowsMemos memos;
        std::vector<std::string> titles;
        for (const LibraryFile& row : library.rows) titles.push_back(row_title_text(library, row, memos));
        EXPECT_EQ(titles, c.titles);
    }
}

// The stems are counted by their hash alone; stems that share a hash are still told apart, both
// when the list is taken at once and when it comes a part at a time.
TEST(VisibleRowsTexts, StemsThatShareAHashAreToldApart) {
    struct Case {
        const char* why;
        std::uint64_t (*hash)(std::string_view);
    };
    const Case cases[] = {
        {"every stem one hash", [](std::string_view) -> std::uint64_t { return 42; }},
        {"two hashes, by the stem's length",
         [](std::string_view s) -> std::uint64_t { return s.size() % 2; }},
        {"hashes that meet only in the low bits",
         [](std::string_view s) -> std::uint64_t {
             return (s.empty() ? 0 : std::uint64_t{1} << 40) * s.size();
         }},
    };
    const std::vector<std::string> paths = {"/a/Song.flac", "/b/Song.mp3",       "/a/Other.wav",
                                            "/c/song.wav",  "/m/Disc 1/01.flac", "/m/Disc 2/01.flac",
                                            "/x/Solo.wav",  "/y/Solo.wav",       "/z/Solo.aiff",
                                            "/q/Alone.wav", "/r/Be.wav",         "/s/Be.flac"};
    const std::vector<std::string> want = {"Song.flac",
                                           "Song.mp3",
                                           "Other",
                                           "song",
                                           "01.flac \u2014 Disc 1",
                                           "01.flac \u2014 Disc 2",
                                           "Solo.wav \u2014 /x",
                                           "Solo.wav \u2014 /y",
                                           "Solo.aiff",
                                           "Alone",
                                           "Be.wav",
                                           "Be.flac"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const std::size_t part : {paths.size(), std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE("parts of " + std::to_string(part));
            Library library = make_library();
            VisibleRowsMemos memos;
            memos.stem_hash = c.hash;
            std::vector<std::string> titles;
            for (std::size_t from = 0; from < paths.size(); from += part) {
                for (std::size_t i = from; i < std::min(paths.size(), from + part); ++i)
                    append_row(library, paths[i], FileState::queued(), 1);
                ++library.rows_version;
                titles.clear();
                for (const LibraryFile& row : library.rows)
                    titles.push_back(row_title_text(library, row, memos));
                VisibleRowsMemos fresh;
                std::vector<std::string> by_default;
                for (const LibraryFile& row : library.rows)
                    by_default.push_back(row_title_text(library, row, fresh));
                EXPECT_EQ(titles, by_default);
            }
            EXPECT_EQ(titles, want);
        }
    }
}

// The restore adds a long list a part at a time, each at a frame of its own: every part's rows are
// taken alone, never the whole list again, and the titles are those of the list found at once.
TEST(VisibleRowsTexts, RowsAddedPartByPartAreTakenOnce) {
    Library library = make_library();
    VisibleRowsMemos memos;
    const auto titles = [&library](VisibleRowsMemos& m) {
        std::vector<std::string> out;
        for (const LibraryFile& row : library.rows) out.push_back(row_title_text(library, row, m));
        return out;
    };
    // Names that repeat across parts, in other folders and with other extensions.
    const char* extensions[] = {".wav", ".flac", ".wav"};
    std::size_t added = 0;
    for (int part = 0; part < 10; ++part) {
        for (int i = 0; i < 30; ++i, ++added) {
            const int n = part * 30 + i;
            append_row(library,
                       "/m/" + std::to_string(n % 7) + "/" + std::to_string(n % 3) + "/Song " +
                           std::to_string(n % 40) + extensions[n % 3],
                       FileState::queued(), 1);
        }
        ++library.rows_version;
        VisibleRowsMemos fresh;
        EXPECT_EQ(titles(memos), titles(fresh)) << "after part " << part;
    }
    EXPECT_EQ(memos.repeated_names_made, 1u) << "made once, for the first part";
    EXPECT_EQ(memos.repeated_names_rows, added);
    EXPECT_EQ(memos.repeated_names_walks, 0u) << "parts added at the end: only their rows are looked at";

    // A part inserted before the last rows (rows added while the list was read), which moves no
    // row it had taken out of order but does move the last one on: the list is walked for the new
    // rows, and the titles stay those of a fresh memo.
    std::vector<LibraryFile> part;
    for (int i = 0; i < 5; ++i) {
        LibraryFile row;
        row.id = library.next_file_id++;
        row.path = "/m/inserted/Song " + std::to_string(i * 3) + ".wav";
        part.push_back(row);
    }
    const std::size_t at = library.rows.size() - 2;
    library.rows.insert(library.rows.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
    note_rows_inserted(library, at, part.size());
    {
        VisibleRowsMemos fresh;
        EXPECT_EQ(titles(memos), titles(fresh));
    }
    EXPECT_EQ(memos.repeated_names_walks, 1u);
    EXPECT_EQ(memos.repeated_names_made, 1u);
    EXPECT_EQ(memos.repeated_names_rows, added + part.size());

    // Rows put back in the middle (an undone removal) are taken alone too; a removal makes it anew.
    LibraryFile back = library.rows[5];
    library.rows.erase(library.rows.begin() + 5);
    note_rows_moved(library);
    VisibleRowsMemos fresh;
    EXPECT_EQ(titles(memos), titles(fresh));
    EXPECT_EQ(memos.repeated_names_made, 2u);
    const std::uint64_t rows_before = memos.repeated_names_rows;
    library.rows.insert(library.rows.begin() + 5, back);
    note_rows_moved(library);
    VisibleRowsMemos again;
    EXPECT_EQ(titles(memos), titles(again));
    EXPECT_EQ(memos.repeated_names_made, 2u);
    EXPECT_EQ(memos.repeated_names_rows, rows_before + 1);
}

// A list in list order (the sidebar, the table unsorted or by date added either way) that fills a
// part at a time keeps its order in its own room: each part writes its rows into it rather than a
// fresh order of the whole list's length being made on the UI thread, and the order is always the
// one a fresh memo gives.
TEST(VisibleRowsMemo, AListInListOrderGrowsItsOrderInPlace) {
    struct Case {
        const char* why;
        ViewMode list;
        std::optional<SortOrder> sort;
    };
    const Case cases[] = {
        {"sidebar", ViewMode::OneFile, std::nullopt},
        {"table, list order", ViewMode::WholeList, std::nullopt},
        {"table, date added descending", ViewMode::WholeList, SortOrder{TableColumn::DateAdded, false}},
        {"table, delivery", ViewMode::WholeList, SortOrder{TableColumn::Delivery, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Library library = make_library();
        library.rows.reserve(400);  // as the restore makes room for the whole list at its first part
        VisibleRowsMemos memos;
        const std::size_t* order_at = nullptr;
        for (int part = 0; part < 8; ++part) {
            for (int i = 0; i < 50; ++i)
                append_row(library, "/m/" + std::to_string(part) + "/" + std::to_string(i) + ".wav",
                           FileState::queued(), 1);
            ++library.rows_version;
            const VisibleRows shown = visible_rows(library, "", c.sort, c.list, memos);
            VisibleRowsMemos fresh;
            EXPECT_EQ(ids_of(filter_and_sort_rows(library, "", c.sort, c.list, memos)),
                      ids_of(filter_and_sort_rows(library, "", c.sort, c.list, fresh)))
                << "part " << part;
            const std::size_t* at = shown.indices != nullptr ? shown.indices->data() : nullptr;
            if (part == 0) order_at = at;
            EXPECT_EQ(at, order_at) << "part " << part;
        }
        // A search in between and back: still the order a fresh memo gives.
        (void)visible_rows(library, "3", c.sort, c.list, memos);
        VisibleRowsMemos fresh;
        EXPECT_EQ(ids_of(filter_and_sort_rows(library, "", c.sort, c.list, memos)),
                  ids_of(filter_and_sort_rows(library, "", c.sort, c.list, fresh)));
    }
}

// A table sorted by a number column while the list fills: a new rows version re-sorts nothing when
// no key changed, and moves only the rows whose keys changed; the order is always the one a fresh
// sort gives. A path changed in place re-sorts the Name column.
TEST(VisibleRowsMemo, SortedTableMovesOnlyTheRowsWhoseKeysChanged) {
    const auto fill = [](Library& library) {
        for (int i = 0; i < 40; ++i) {
            const std::string path = "/m/" + std::to_string(i % 9) + " track " + std::to_string(i) + ".wav";
            if (i % 5 == 0) {
                append_row(library, path, FileState::queued(), 1);
            } else {
                append_row(
                    library, path,
                    analysed({major(i % 12), 80.0 + i % 7, -20.0 + i % 4, std::pair{-20.0, -10.0 + i % 3},
                              -1.0 * (i % 6), 10.0 * (i % 8), std::nullopt}),
                    1);
            }
        }
    };
    const TableColumn columns[] = {TableColumn::Camelot, TableColumn::Bpm,      TableColumn::Loudness,
                                   TableColumn::Range,   TableColumn::TruePeak, TableColumn::Length};
    for (const TableColumn column : columns) {
        for (const bool up : {true, false}) {
            SCOPED_TRACE(static_cast<int>(column) * 2 + (up ? 1 : 0));
            Library library = make_library();
            fill(library);
            const SortOrder sort{column, up};
            VisibleRowsMemos memos;
            const auto rows = [&] { return visible_row_ids(library, "", sort, ViewMode::WholeList, memos); };
            EXPECT_EQ(rows(), table_ids(library, "", sort));
            // A state that leaves every key as it was (queued to missing: both without a reading).
            library.rows[0].state = FileState::missing();
            ++library.rows_version;
            EXPECT_EQ(rows(), table_ids(library, "", sort));
            EXPECT_EQ(memos.visible_rows_merged, 0u);
            // Rows filled one at a time, and one analysed row queued again.
            library.rows[5].state = analysed({major(3), 140.0, -9.0, std::pair{-12.0, -3.0}, -0.5, 95.0});
            ++library.rows_version;
            EXPECT_EQ(rows(), table_ids(library, "", sort));
            library.rows[10].state = analysed({minor(3), 60.0, -30.0, std::pair{-40.0, -39.0}, -20.0, 1.0});
            library.rows[3].state = FileState::queued();
            ++library.rows_version;
            EXPECT_EQ(rows(), table_ids(library, "", sort));
            EXPECT_EQ(memos.visible_rows_made, 1u);
            EXPECT_EQ(memos.visible_rows_merged, 2u);
        }
    }
    // By name: a new rows version keeps the order; a path changed in place does not.
    Library library = make_library();
    fill(library);
    VisibleRowsMemos memos;
    const SortOrder by_name{TableColumn::Name, true};
    const auto rows = [&] { return visible_row_ids(library, "", by_name, ViewMode::WholeList, memos); };
    (void)rows();
    library.rows[4].state = FileState::missing();
    ++library.rows_version;
    EXPECT_EQ(rows(), table_ids(library, "", by_name));
    EXPECT_EQ(memos.visible_rows_made, 1u);
    library.rows[4].path = "/m/0 a.wav";
    ++library.rows_version;
    ++library.paths_version;
    EXPECT_EQ(rows(), table_ids(library, "", by_name));
    EXPECT_EQ(memos.visible_rows_made, 2u);
}
