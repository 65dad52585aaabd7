// Sections:
//   1. Writing and reading the document
//   2. The passes and the parallel-run rule
//   3. Loading and saving
#include "model/saved_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <cmath>
#include <functional>
#include <iterator>
#include <mutex>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/atomic_write.hpp"
#include "base/natural_order.hpp"
#include "base/threads.hpp"
#include "engine/readings_json.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"

namespace kestrune {

namespace fs = std::filesystem;

// ---- 1. The document ----

fs::path library_path(const fs::path& data_folder) { return data_folder / "library.json"; }

namespace {

std::string hex_bytes(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

}  // namespace

namespace {

// One entry as the file holds it; `token` is none for a row without one.
void append_saved_entry(std::string& out, std::string_view path, const std::string* token,
                        double tempo_factor, bool selected, WrittenTag tag) {
    out += "{\"path\":";
    append_json_string(out, path);
    if (token != nullptr) {
        out += ",\"bookmark\":";
        append_json_string(out, *token);
    }
    out += ",\"tempoFactor\":";
    append_json_f64(out, std::isfinite(tempo_factor) ? tempo_factor : 1.0);
    out += ",\"selected\":";
    out += selected ? "true" : "false";
    // A name that is not UTF-8 (Latin-1 from an old drive) cannot stand in a JSON text as it is:
    // its bytes go beside the readable path, so that it comes back as the same file.
    if (!valid_utf8(path) && utf8_lossy(path) != path) {
        out += ",\"pathBytes\":\"";
        out += hex_bytes(path);
        out += '"';
    }
    if (tag) {
        out += tag.place() == TagPlace::after ? ",\"tag\":{\"after\":" : ",\"tag\":{\"before\":";
        append_json_string(out, tag.words());
        if (const std::optional<bool> extension = tag.extension_after())
            out += *extension ? ",\"extension\":true" : ",\"extension\":false";
        out += '}';
    }
    out += '}';
}

constexpr std::string_view kSavedListHead = "{\"version\":";

}  // namespace

std::string saved_library_to_json(const SavedLibrary& library) {
    std::string out(kSavedListHead);
    out += std::to_string(library.version);
    out += ",\"files\":[";
    bool first = true;
    for (const SavedFile& file : library.files) {
        if (!first) out += ',';
        first = false;
        append_saved_entry(out, file.path, file.bookmark ? &*file.bookmark : nullptr, file.tempoFactor,
                           file.selected, file.tag);
    }
    out += "]}";
    return out;
}

namespace {

// The text of a snapshot, made in `out`. With `put`, each piece of at most about kSavedListTextPiece
// bytes goes to it as soon as it is made and `out` is emptied again, so that only one piece is held at a
// time; without, `out` ends holding the whole text. The first error `put` gave.
std::error_code make_saved_list_text(const SavedListSnapshot& snapshot, std::string& out, const PutBytes* put) {
    const std::vector<SavedListSnapshot::Entry>& entries = snapshot.entries;
    out.clear();
    if (put != nullptr) {
        out.reserve(kSavedListTextPiece);
    } else {
        std::size_t bytes = 32;
        for (const SavedListSnapshot::Entry& entry : entries) bytes += entry.path.native().size() + 128;
        out.reserve(bytes);
    }
    out += kSavedListHead;
    out += "1,\"files\":[";
    // A path's compare key is its bytes: each is written once, at its first row. The rows seen are
    // kept by their paths' hashes in one open-addressed table (row number + 1; 0 is free), which
    // takes no block per path.
    std::size_t size = 16;
    while (size < 2 * entries.size()) size *= 2;
    const std::size_t mask = size - 1;
    std::vector<std::uint32_t> seen(size, 0);
    const std::hash<std::string_view> hash;
    std::string token;
    bool first = true;
    // The entries of the list on disk not read yet, as they stand there.
    const auto put_listed_text = [&]() -> std::error_code {
        if (snapshot.listed_text.empty()) return {};
        if (!first) out += ',';
        first = false;
        if (put == nullptr) {
            out += snapshot.listed_text;
            return {};
        }
        if (const std::error_code ec = (*put)(out)) return ec;
        out.clear();
        return (*put)(snapshot.listed_text);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == snapshot.listed_text_at)
            if (const std::error_code ec = put_listed_text()) return ec;
        const SavedListSnapshot::Entry& entry = entries[i];
        const std::string_view path = entry.path.native();
        std::size_t at = hash(path) & mask;
        bool again = false;
        for (; seen[at] != 0; at = (at + 1) & mask) {
            if (entries[seen[at] - 1].path.native() == path) {
                again = true;
                break;
            }
        }
        if (again) continue;
        seen[at] = static_cast<std::uint32_t>(i + 1);
        if (!first) out += ',';
        first = false;
        entry.bookmark.text_into(token);
        append_saved_entry(out, path, entry.bookmark ? &token : nullptr, entry.tempo_factor, entry.selected,
                           entry.tag);
        // Handed on while the next entry still fits the piece's storage (one of a rare length grows it).
        if (put != nullptr && out.size() >= kSavedListTextPiece - kSavedListTextPiece / 8) {
            if (const std::error_code ec = (*put)(out)) return ec;
            out.clear();
        }
    }
    if (snapshot.listed_text_at >= entries.size())
        if (const std::error_code ec = put_listed_text()) return ec;
    out += "]}";
    if (put == nullptr) return {};
    const std::error_code ec = (*put)(out);
    out.clear();
    return ec;
}

}  // namespace

void saved_list_json(const SavedListSnapshot& snapshot, std::string& out) {
    (void)make_saved_list_text(snapshot, out, nullptr);
}

std::string saved_list_json(const SavedListSnapshot& snapshot) {
    std::string out;
    saved_list_json(snapshot, out);
    return out;
}

namespace {

using Kind = JsonValue::Kind;

// The keys this build writes in an entry.
bool known_entry_key(std::string_view key) {
    return key == "path" || key == "bookmark" || key == "tempoFactor" || key == "selected" ||
           key == "pathBytes" || key == "tag";
}

// A written tag as the list keeps it: an object whose first member, "after" or "before", holds the
// words exactly as a run writes them, and then, where known, "extension": whether an extension
// followed the title. Anything else is no record.
WrittenTag read_written_tag(const JsonValue& value) {
    if (value.kind != Kind::object || value.members.empty() || value.members.size() > 2) return {};
    const JsonMember& m = value.members.front();
    if (m.value.kind != Kind::string) return {};
    WrittenTag tag;
    if (m.key == "after") tag = WrittenTag::of(m.value.text, TagPlace::after);
    if (m.key == "before") tag = WrittenTag::of(m.value.text, TagPlace::before);
    if (value.members.size() == 2) {
        const JsonMember& extension = value.members.back();
        if (extension.key != "extension" || extension.value.kind != Kind::boolean) return {};
        tag = tag.with_extension_after(extension.value.boolean);
    }
    return tag;
}

// Whether the document holds what only a newer build writes: a higher version, or keys this one
// does not know (a write by this build would drop them).
bool from_newer_build(const JsonValue& root) {
    for (const JsonMember& m : root.members) {
        if (m.key == "version") {
            if (m.value.kind == Kind::unsigned_integer && m.value.unsigned_integer > 1) return true;
        } else if (m.key == "files") {
            if (m.value.kind != Kind::array) continue;
            for (const JsonValue& item : m.value.items) {
                if (item.kind != Kind::object) continue;
                for (const JsonMember& field : item.members)
                    if (!known_entry_key(field.key)) return true;
            }
        } else {
            return true;
        }
    }
    return false;
}

std::optional<SavedFile> read_entry(const JsonValue& v) {
    if (v.kind != Kind::object || has_repeated_key(v)) return std::nullopt;
    SavedFile file;
    bool has_path = false;
    std::optional<std::string> path_bytes;
    for (const JsonMember& m : v.members) {
        const JsonValue& value = m.value;
        if (m.key == "path") {
            if (value.kind != Kind::string) return std::nullopt;
            file.path = value.text;
            has_path = true;
        } else if (m.key == "bookmark") {
            if (value.kind == Kind::string) {
                file.bookmark = value.text;
            } else if (value.kind != Kind::null) {
                return std::nullopt;
            }
        } else if (m.key == "tempoFactor") {
            switch (value.kind) {
                case Kind::number: file.tempoFactor = value.number; break;
                case Kind::unsigned_integer:
                    file.tempoFactor = static_cast<double>(value.unsigned_integer);
                    break;
                case Kind::negative_integer:
                    file.tempoFactor = static_cast<double>(value.negative_integer);
                    break;
                default: return std::nullopt;
            }
        } else if (m.key == "selected") {
            if (value.kind != Kind::boolean) return std::nullopt;
            file.selected = value.boolean;
        } else if (m.key == "tag") {
            // Only a record that says exactly what was written counts; any other value is none
            // rather than the loss of the entry.
            file.tag = read_written_tag(value);
        } else if (m.key == "pathBytes" && value.kind == Kind::string) {
            path_bytes = bytes_of_hex(value.text);  // anything else is skipped like an unknown key
        }
    }
    if (!has_path) return std::nullopt;
    // The exact bytes of a name that is not UTF-8, when they still read as the path written beside
    // them (an editor that changed the path leaves the bytes behind).
    if (path_bytes && path_bytes->find('\0') == std::string::npos && utf8_lossy(*path_bytes) == file.path)
        file.path = std::move(*path_bytes);
    return file;
}

// Only the factors the list offers; anything else (0, a negative, 1e300) would make every tagging
// add a group or propose an endless name.
double checked_tempo_factor(double factor) {
    return factor == 0.5 || factor == 1.0 || factor == 2.0 ? factor : 1.0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// The end (one past the closing brace) of the object that opens at `at`, strings and nesting
// followed; nothing when the text ends first.
std::optional<std::size_t> object_end(std::string_view text, std::size_t at) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

// The entries of a list that is no JSON (cut short by a crash or a full disk, or missing a comma):
// every whole entry of its "files" array up to the damage, nothing after it.
SavedLibrary entries_before_damage(std::string_view text) {
    SavedLibrary library;
    const std::size_t key = text.find("\"files\"");
    if (key == std::string_view::npos) return library;
    std::size_t at = skip_space(text, key + 7);
    if (at >= text.size() || text[at] != ':') return library;
    at = skip_space(text, at + 1);
    if (at >= text.size() || text[at] != '[') return library;
    at = skip_space(text, at + 1);
    while (at < text.size() && text[at] == '{') {
        const std::optional<std::size_t> end = object_end(text, at);
        if (!end) break;
        const auto parsed = parse_json(text.substr(at, *end - at));
        if (!parsed) break;
        std::optional<SavedFile> file = read_entry(parsed.value());
        if (!file) break;
        library.files.push_back(std::move(*file));
        at = skip_space(text, *end);
        if (at >= text.size() || text[at] != ',') break;
        at = skip_space(text, at + 1);
    }
    return library;
}

}  // namespace

std::optional<SavedLibrary> saved_library_from_json_lenient(std::string_view text, bool& whole, bool* newer) {
    whole = true;
    if (newer != nullptr) *newer = false;
    const auto parsed = parse_json(text);
    if (!parsed) {
        whole = false;
        SavedLibrary salvaged = entries_before_damage(text);
        for (SavedFile& file : salvaged.files) file.tempoFactor = checked_tempo_factor(file.tempoFactor);
        if (salvaged.files.empty()) return std::nullopt;
        return salvaged;
    }
    if (parsed.value().kind != Kind::object) {
        whole = false;
        return std::nullopt;
    }
    const JsonValue& root = parsed.value();
    if (has_repeated_key(root)) whole = false;
    if (newer != nullptr) *newer = from_newer_build(root);
    const JsonValue* files = nullptr;
    for (const JsonMember& m : root.members) {
        if (m.key == "files" && files == nullptr) files = &m.value;
    }
    if (files == nullptr || files->kind != Kind::array) {
        whole = false;
        return std::nullopt;
    }
    SavedLibrary library;
    library.files.reserve(files->items.size());
    for (const JsonValue& item : files->items) {
        auto file = read_entry(item);
        if (!file) {
            whole = false;
            continue;
        }
        file->tempoFactor = checked_tempo_factor(file->tempoFactor);
        library.files.push_back(std::move(*file));
    }
    return library;
}

std::optional<SavedLibrary> saved_library_from_json(std::string_view text) {
    const auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    const JsonValue& root = parsed.value();
    if (root.kind != Kind::object || has_repeated_key(root)) return std::nullopt;
    SavedLibrary library;
    bool has_files = false;
    for (const JsonMember& m : root.members) {
        if (m.key == "version") {
            if (m.value.kind != Kind::unsigned_integer ||
                m.value.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
                return std::nullopt;
            }
            library.version = static_cast<std::uint32_t>(m.value.unsigned_integer);
        } else if (m.key == "files") {
            if (m.value.kind != Kind::array) return std::nullopt;
            library.files.reserve(m.value.items.size());
            for (const JsonValue& item : m.value.items) {
                auto file = read_entry(item);
                if (!file) return std::nullopt;
                library.files.push_back(std::move(*file));
            }
            has_files = true;
        }
    }
    if (!has_files) return std::nullopt;
    return library;
}

// ---- 2. The passes ----

fs::path listed_entries_path(const fs::path& cache_folder) { return cache_folder / "listed-entries"; }

std::string listed_entries_to_text(ListedEntries entries) {
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    std::string out;
    for (const auto& [path, name] : entries) {
        if (path.find('\0') != std::string::npos || name.find('\0') != std::string::npos) continue;
        out += path;
        out += '\0';
        out += name;
        out += '\0';
    }
    return out;
}

ListedEntries listed_entries_from_text(std::string_view text) {
    ListedEntries out;
    while (!text.empty()) {
        const std::size_t end_path = text.find('\0');
        if (end_path == std::string_view::npos) break;
        const std::size_t end_name = text.find('\0', end_path + 1);
        if (end_name == std::string_view::npos) break;
        out.emplace_back(std::string(text.substr(0, end_path)),
                         std::string(text.substr(end_path + 1, end_name - end_path - 1)));
        text.remove_prefix(end_name + 1);
    }
    return out;
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

std::vector<std::optional<fs::path>> check_saved_files(std::span<const SavedFile> entries,
                                                       ResolveTokenHook resolve) {
    std::vector<std::optional<fs::path>> found;
    found.reserve(entries.size());
    for (const SavedFile& entry : entries) {
        fs::path stored(entry.path);
        if (is_existing_file(stored)) {
            found.emplace_back(std::move(stored));
            continue;
        }
        std::optional<fs::path> moved;
        if (resolve != nullptr && entry.bookmark) moved = resolve(*entry.bookmark, stored);
        if (moved && !is_existing_file(*moved)) moved.reset();
        found.push_back(std::move(moved));
    }
    return found;
}

std::vector<CacheLookup> load_cached_readings(std::span<const std::optional<fs::path>> found,
                                              const fs::path* cache_folder, TempoRange tempo_range) {
    std::vector<CacheLookup> lookups;
    lookups.reserve(found.size());
    for (const auto& path : found) {
        const auto stamp = path && cache_folder != nullptr ? file_stamp(*path) : std::nullopt;
        lookups.push_back(stamp ? read_cache_entry(*cache_folder, *stamp, tempo_range)
                                : CacheLookup{CacheMiss{}});
    }
    return lookups;
}

namespace {

// Far above any real list; a larger file is not read into memory.
constexpr std::size_t kMaxLibraryBytes = std::size_t{256} << 20;

// One look at a file: whether it is there (and no folder), its size and its stamp, from a single
// stat, since on a slow share every look is a round trip.
struct LookedAt {
    std::uint64_t size = 0;
    std::optional<FileStamp> stamp;
};
std::optional<LookedAt> look_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return LookedAt{static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), file_stamp_of(path, st)};
}

}  // namespace

RecheckedFile recheck_listed_file(std::uint64_t id, const fs::path& path,
                                  const std::optional<std::string>& bookmark, ResolveTokenHook resolve,
                                  const fs::path* cache_folder, TempoRange tempo_range, CacheNamesInUse* in_use) {
    RecheckedFile answer{id, std::nullopt, 0, CacheMiss{}};
    std::optional<LookedAt> looked = look_at(path);
    if (looked) {
        answer.found = path;
    } else if (resolve != nullptr && bookmark) {
        std::optional<fs::path> moved = resolve(*bookmark, path);
        if (moved && (looked = look_at(*moved))) answer.found = std::move(moved);
    }
    if (!answer.found) return answer;
    answer.size = looked->size;
    if (cache_folder == nullptr) return answer;
    if (const auto& stamp = looked->stamp) {
        if (in_use != nullptr) in_use->insert(cache_entry_name(*stamp, tempo_range));
        answer.lookup = read_cache_entry(*cache_folder, *stamp, tempo_range);
    }
    return answer;
}

namespace {

// One run of the restore: its entries in order, the answers sent every kRestoreAnswerRun rows.
// With a many-token hook the entries whose files are not at their paths and that have a token are
// left for the shared search (`deferred`).
void send_restored(const SavedFilesRestore& restore, RestoredFiles& answer) {
    // A closed channel means the file list is gone; the rest is still looked at for the pruner.
    restore.result_sender.send(std::move(answer));
    answer = RestoredFiles{};
    if (restore.waker) restore.waker();
}

// A row keeps a light reading: cut down here, so that the whole one is freed where it was made.
RecheckedFile lightened(RecheckedFile file) {
    if (auto* reading = std::get_if<CacheReading>(&file.lookup)) reading->result = light_reading(std::move(reading->result));
    return file;
}

// What a restore thread learns of the entries the rows use: the names, and under which path
// each found file uses its entry (for the record of the listed entries).
struct EntriesSeen {
    CacheNamesInUse in_use;
    ListedEntries by_path;
    std::vector<const RestoreEntry*> unreachable;

    // Looks at one listed file as `recheck_listed_file` does and notes the entry it uses.
    RecheckedFile recheck(const SavedFilesRestore& restore, std::uint64_t id, const fs::path& path,
                          const std::optional<std::string>& bookmark, ResolveTokenHook resolve) {
        CacheNamesInUse one;
        RecheckedFile file = recheck_listed_file(id, path, bookmark, resolve, restore.cache_folder.get(),
                                                 restore.tempo_range, &one);
        if (file.found && !one.empty()) {
            const std::string& name = *one.begin();
            by_path.emplace_back(file.found->native(), name);
            in_use.insert(name);
        }
        return file;
    }
    void merge(EntriesSeen& other) {
        in_use.merge(other.in_use);
        by_path.insert(by_path.end(), std::make_move_iterator(other.by_path.begin()),
                       std::make_move_iterator(other.by_path.end()));
        unreachable.insert(unreachable.end(), other.unreachable.begin(), other.unreachable.end());
    }
};

void restore_run(const SavedFilesRestore& restore, std::span<const RestoreEntry> run, EntriesSeen& seen,
                 std::vector<const RestoreEntry*>& deferred) {
    RestoredFiles answer;
    // On a slow share a run of answers takes long to fill: what is there goes out when a moment has
    // passed, so that the rows fill as the files answer rather than in bursts.
    auto sent_at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < run.size(); ++i) {
        const RestoreEntry& entry = run[i];
        if (restore.resolve_many != nullptr && entry.bookmark) {
            // Looked at where it was first, the token kept for the shared search.
            RecheckedFile here = seen.recheck(restore, entry.id, entry.path, std::nullopt, nullptr);
            if (here.found) {
                answer.files.push_back(lightened(std::move(here)));
            } else {
                deferred.push_back(&entry);
            }
        } else {
            RecheckedFile file = seen.recheck(restore, entry.id, entry.path, entry.bookmark, restore.resolve);
            if (!file.found) seen.unreachable.push_back(&entry);
            answer.files.push_back(lightened(std::move(file)));
        }
        const auto now = std::chrono::steady_clock::now();
        if (answer.files.size() == kRestoreAnswerRun || (i + 1 == run.size() && !answer.files.empty()) ||
            (!answer.files.empty() && now - sent_at >= kRestoreAnswerWait)) {
            send_restored(restore, answer);
            sent_at = now;
        }
    }
}

// The files not at their paths, searched for in one walk; each found one is looked at where it is.
void restore_deferred(const SavedFilesRestore& restore, std::span<const RestoreEntry* const> deferred,
                      EntriesSeen& seen) {
    if (deferred.empty()) return;
    std::vector<TokenQuery> queries;
    queries.reserve(deferred.size());
    for (const RestoreEntry* entry : deferred) queries.push_back({*entry->bookmark, entry->path});
    const std::vector<std::optional<fs::path>> found = restore.resolve_many(queries);
    RestoredFiles answer;
    for (std::size_t i = 0; i < deferred.size(); ++i) {
        const std::optional<fs::path>& moved = i < found.size() ? found[i] : std::nullopt;
        // A file gone again since the search comes back missing from the look as well.
        RecheckedFile file{deferred[i]->id, std::nullopt, 0, CacheMiss{}};
        if (moved) file = seen.recheck(restore, deferred[i]->id, *moved, std::nullopt, nullptr);
        if (!file.found) seen.unreachable.push_back(deferred[i]);
        answer.files.push_back(lightened(std::move(file)));
        if (answer.files.size() == kRestoreAnswerRun || i + 1 == deferred.size()) send_restored(restore, answer);
    }
}

}  // namespace

void restore_saved_files(SavedFilesRestore restore) {
    const std::span<const RestoreEntry> entries(restore.entries);
    const std::size_t run = lookup_run_length(entries.size(), restore.processors);
    EntriesSeen seen;
    std::vector<const RestoreEntry*> deferred;
    if (run == 0) {
        restore_run(restore, entries, seen, deferred);
    } else {
        const std::size_t runs = (entries.size() + run - 1) / run;
        std::vector<EntriesSeen> names(runs);
        std::vector<std::vector<const RestoreEntry*>> left(runs);
        std::vector<std::thread> threads;
        threads.reserve(runs);
        for (std::size_t r = 0; r < runs; ++r) {
            const std::size_t first = r * run;
            const auto part = entries.subspan(first, std::min(run, entries.size() - first));
            try {
                threads.emplace_back([&restore, part, &out = names[r], &later = left[r]] {
                    restore_run(restore, part, out, later);
                    // What the run parsed was freed into this thread's arena: it goes back now,
                    // before the thread ends and leaves the arena idle with its pages; its answers
                    // once the file list has taken them. The free pages among its blocks go
                    // with the file list's pass over the whole heap at the restore's end: one such
                    // pass, not one per thread while the UI thread fills the rows.
                    return_free_memory(HandedOver::still_in_use, Reach::own_arena);
                });
            } catch (const std::system_error&) {
                fail_to_spawn_thread();
            }
        }
        for (auto& thread : threads) thread.join();
        for (auto& part : names) seen.merge(part);
        for (auto& part : left) deferred.insert(deferred.end(), part.begin(), part.end());
    }
    restore_deferred(restore, deferred, seen);
    if (restore.prune && restore.cache_folder) {
        // A file that is away (a drive not plugged in, a share not mounted) is still listed: the
        // entry it used when last seen is spared too, or its return would mean analysing it again.
        const fs::path record = listed_entries_path(*restore.cache_folder);
        const std::optional<std::string> before = read_own_file(record, kMaxListedEntriesBytes);
        if (!seen.unreachable.empty() && before) {
            std::unordered_map<std::string, std::string> known;
            for (auto& [path, name] : listed_entries_from_text(*before)) known.emplace(std::move(path), std::move(name));
            for (const RestoreEntry* entry : seen.unreachable) {
                const auto at = known.find(entry->path.native());
                if (at == known.end()) continue;
                seen.in_use.insert(at->second);
                seen.by_path.emplace_back(at->first, at->second);
            }
        }
        const std::string now = listed_entries_to_text(seen.by_path);
        if (!before || *before != now) (void)write_file_atomic(record, now, Durability::relaxed, Privacy::owner_only);
        // Without a record (never written, or lost) the entries of the files that are away are not
        // known: nothing is pruned this time rather than a reading a listed file still needs.
        if (seen.unreachable.empty() || before) prune_cache(*restore.cache_folder, seen.in_use);
    }
    // Every reading was parsed whole and cut down to what a row keeps, the pruner listed the whole
    // cache: give back what this thread held, lest the rows' few live blocks pin its pages.
    deferred = {};
    seen = {};
    restore.entries = {};
    return_free_memory(HandedOver::still_in_use, Reach::own_arena);
    // An empty answer last, so that the file list gives back what was freed after this too.
    restore.result_sender.send(RestoredFiles{});
    if (restore.waker) restore.waker();
}

// ---- 3. Loading and saving ----

namespace {

// Background threads of the file list get the 2 MiB stack of the program's other background threads.
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

void start_plain_pruner(const Library& library, const SavedListEnv& env) {
    if (!env.prune_cache || !library.cache_folder) return;
    if (!spawn_detached("", std::nullopt, [cache = library.cache_folder] { prune_cache(*cache); })) {
        fail_to_spawn_thread();
    }
}

}  // namespace

SavedListEnv SavedListEnv::from_platform() {
    SavedListEnv env{make_token_hook(), resolve_token_hook(), read_machine_figures().cpu_count};
    env.resolve_many = resolve_tokens_hook();
    env.lower_priority = lower_priority_hook();
    return env;
}

namespace {

// Ids reserved for the rows of the saved list: far more than a list the reader accepts can hold.
constexpr std::uint64_t kListedIdBlock = std::uint64_t{1} << 32;

// What the list's reading thread owns for its life.
struct ListRead {
    fs::path file;
    ReadListHook read = nullptr;
    LowerPriorityHook lower = nullptr;
    std::uint64_t first_id = 0;
    SavedFilesRestore restore;
};

std::optional<std::string> read_list_file(const ListRead& job) {
    if (job.read != nullptr) return job.read(job.file);
    return read_own_file(job.file, kMaxLibraryBytes);
}

void send_listed(const SavedFilesRestore& restore, SavedRows part) {
    restore.result_sender.send(std::move(part));
    if (restore.waker) restore.waker();
}

// The reading thread's body: the list's entries go out in parts of kSavedRowsRun rows, then the
// restore looks at their files. Without a list (none, unreadable, empty) the cache is pruned as it
// stands when asked.
void read_saved_list(ListRead job) {
    // A long list keeps this thread and the ones it starts busy for seconds; on a loaded machine
    // every slice of processor they take at the UI thread's priority can hold a frame back. Threads
    // started from here inherit the lowered priority.
    if (job.lower != nullptr) (void)job.lower();
    SavedFilesRestore& restore = job.restore;
    auto bytes = read_list_file(job);
    bool whole = true;
    bool newer = false;
    std::optional<SavedLibrary> saved;
    if (bytes) {
        saved = saved_library_from_json_lenient(*bytes, whole, &newer);
        bytes.reset();  // the restore that follows may take long; the text is not needed for it
    } else {
        std::error_code ec;
        whole = fs::symlink_status(job.file, ec).type() == fs::file_type::not_found;
    }
    if (!saved || saved->files.empty()) {
        send_listed(restore, SavedRows{{}, true, !whole || newer, 0, newer});
        if (restore.prune && restore.cache_folder) prune_cache(*restore.cache_folder);
        return;
    }
    // One row per file: a path saved twice (a list written before that was kept) comes back once,
    // at its first entry, selected when either was. Which entries stay is settled first and the
    // rows' own texts are made afterwards, one after the other: they live as long as the rows, and
    // scattered among the reading's leftovers they would pin far more memory than they fill.
    std::vector<std::size_t> kept;  // for each entry, the entry it folds into (itself when it stays)
    kept.reserve(saved->files.size());
    {
        std::unordered_map<std::string, std::size_t> first_with_path;
        first_with_path.reserve(saved->files.size());
        for (std::size_t i = 0; i < saved->files.size(); ++i) {
            SavedFile& entry = saved->files[i];
            const auto [earlier, fresh] = first_with_path.try_emplace(path_compare_key(fs::path(entry.path)), i);
            kept.push_back(earlier->second);
            if (!fresh && entry.selected) saved->files[earlier->second].selected = true;
        }
    }
    std::vector<SavedRow> rows;
    rows.reserve(saved->files.size());
    std::vector<std::size_t> row_entry;  // for each row, its entry's place in the file
    row_entry.reserve(saved->files.size());
    for (std::size_t i = 0; i < saved->files.size(); ++i) {
        if (kept[i] != i) continue;
        row_entry.push_back(i);
        const SavedFile& entry = saved->files[i];
        rows.push_back({job.first_id + rows.size(), fs::path(entry.path), entry.bookmark, entry.tempoFactor,
                        entry.selected, entry.tag});
    }
    kept = {};
    saved.reset();
    restore.entries.reserve(rows.size());
    for (const SavedRow& row : rows) restore.entries.push_back({row.id, row.path, row.bookmark});
    for (std::size_t at = 0; at < rows.size(); at += kSavedRowsRun) {
        const std::size_t end = std::min(rows.size(), at + kSavedRowsRun);
        SavedRows part;
        part.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                         std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
        part.last = end == rows.size();
        part.damaged = part.last && (!whole || newer);
        part.newer = part.last && newer;
        part.rows_left = rows.size() - at;
        part.entries_through = whole ? row_entry[end - 1] + 1 : std::numeric_limits<std::size_t>::max();
        send_listed(restore, std::move(part));
    }
    rows = {};
    row_entry = {};
    restore_saved_files(std::move(restore));
}

}  // namespace

bool load_library(SavedListState state, const SavedListEnv& env) {
    if (state.library_loaded) return true;
    state.library_loaded = true;
    Library& library = state.library;
    const fs::path file = library_path(state.data_folder);
    if (state.prefs.restoreListOnce && !env.read_only) {
        state.prefs.restoreListOnce = false;
        write_settings(state.prefs, settings_path(state.data_folder));
    } else if (!state.prefs.remembersFiles) {
        if (!env.read_only) remove_saved_list(library, state.data_folder);
        start_plain_pruner(library, env);
        return true;
    }

    // No list, nothing to wait for (the program's own folder, never a share).
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
        start_plain_pruner(library, env);
        return true;
    }
    // The rows come from the list alone, read on another thread; where their files are and what
    // they hold is the same thread's to find out afterwards.
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.next_file_id + kListedIdBlock;
    library.next_file_id = library.listed_end;
    ListRead job{file,
                 env.read_list,
                 env.lower_priority,
                 library.listed_first,
                 {{},
                  env.resolve,
                  library.cache_folder,
                  library.tempo_range(),
                  library.result_sender,
                  library.waker,
                  env.processors,
                  env.prune_cache,
                  env.resolve_many}};
    if (!spawn_detached("kestrune-list", kThreadStackBytes,
                        [job = std::move(job)]() mutable { read_saved_list(std::move(job)); })) {
        fail_to_spawn_thread();
    }
    return true;
}

void request_file_tokens(Library& library, MakeTokenHook make) {
    if (make == nullptr) return;
    std::vector<std::pair<std::uint64_t, fs::path>> asked;
    for (const LibraryFile& row : library.rows) {
        if (row.bookmark || row.state.is(FileStateKind::Missing) || library.token_requests.contains(row.id)) continue;
        asked.emplace_back(row.id, row.path);
        library.token_requests.insert(row.id);
    }
    if (asked.empty()) return;
    auto body = [asked = std::move(asked), make, sender = library.result_sender, waker = library.waker] {
        MadeTokens answer;
        answer.asked.reserve(asked.size());
        for (const auto& [id, path] : asked) {
            answer.asked.push_back(id);
            if (auto token = make(path)) answer.tokens.push_back({id, path, std::move(*token)});
        }
        sender.send(std::move(answer));
        if (waker) waker();
    };
    if (!spawn_detached("kestrune-tokens", kThreadStackBytes, std::move(body))) fail_to_spawn_thread();
}

SavedListSnapshot::Entry saved_entry(SavedFile file) {
    // Every field by name, on both sides: a field added to either record stops this from compiling
    // until it is carried over, so that a row written again never loses what its entry held.
    auto&& [path, bookmark, tempo_factor, selected, tag] = file;
    SavedListSnapshot::Entry entry{RowPath(path), FileToken(bookmark), tempo_factor, selected, tag};
    [[maybe_unused]] const auto& [to_path, to_bookmark, to_tempo_factor, to_selected, to_tag] = entry;
    return entry;
}

std::error_code write_saved_list(const fs::path& file, const SavedListSnapshot& snapshot, std::string& text,
                                 const RenameGate& gate) {
    // Written as it is made, a piece at a time: the text of a long list (20 MB at 200,000 rows) is
    // never held whole, neither by this write nor kept for the next one.
    const std::error_code ec = write_file_atomic_in_pieces(
        file, [&](const PutBytes& put) { return make_saved_list_text(snapshot, text, &put); }, Durability::durable,
        Privacy::owner_only, gate);
    // Storage that held a whole text (a caller's own, handed in) goes back.
    if (text.capacity() > 2 * kSavedListTextPiece) text = std::string();
    return ec;
}

std::error_code write_saved_list(const fs::path& file, const SavedListSnapshot& snapshot,
                                 const RenameGate& gate) {
    std::string text;
    return write_saved_list(file, snapshot, text, gate);
}

namespace {

// What every save decides first; false when nothing is to be written now.
bool list_to_be_saved(SavedListState state, bool force, const SavedListEnv& env) {
    state.library_save_at.reset();
    if (!force && !state.prefs.remembersFiles) return false;
    Library& library = state.library;
    // The list on disk holds rows not read yet: writing now would lose them.
    if (library.list_loading) {
        library.save_after_list = true;
        return false;
    }
    // Opening the user's files may hang on a share: the tokens are made off this thread and written
    // by a later save.
    request_file_tokens(library, env.make);
    return true;
}

// Where one JSON value ends, from its first byte: no more than its brackets and strings are
// followed. Nothing when the text ends first.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
            if (at >= text.size()) return std::nullopt;
            if (depth == 0) return at + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return at;  // a bare value ended by its container
            if (--depth == 0) return at + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            return at;
        }
    }
    return depth == 0 ? std::optional(at) : std::nullopt;
}

std::size_t skip_json_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at;
}

// The text of the entries of the list's "files" array from the `skip`-th on, as the file holds
// them, commas between them included; nothing when the text is no whole document of one object
// with one "files" array (cut short, or of another shape).
std::optional<std::string_view> entries_text_from(std::string_view text, std::size_t skip) {
    std::size_t at = skip_json_space(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    std::optional<std::string_view> entries;
    at = skip_json_space(text, at + 1);
    while (true) {
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        const std::optional<std::size_t> key_end = json_value_end(text, at);
        if (!key_end) return std::nullopt;
        const std::string_view key = text.substr(at, *key_end - at);
        at = skip_json_space(text, *key_end);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        at = skip_json_space(text, at + 1);
        if (key == "\"files\"") {
            if (entries || at >= text.size() || text[at] != '[') return std::nullopt;
            at = skip_json_space(text, at + 1);
            std::size_t begin = at, end = at, count = 0;
            while (at < text.size() && text[at] != ']') {
                if (count == skip) begin = at;
                const std::optional<std::size_t> value_end = json_value_end(text, at);
                if (!value_end || *value_end == at) return std::nullopt;
                end = *value_end;
                ++count;
                at = skip_json_space(text, *value_end);
                if (at < text.size() && text[at] == ',') {
                    at = skip_json_space(text, at + 1);
                } else if (at >= text.size() || text[at] != ']') {
                    return std::nullopt;
                }
            }
            if (at >= text.size()) return std::nullopt;
            entries = count > skip ? text.substr(begin, end - begin) : std::string_view();
            ++at;
        } else {
            const std::optional<std::size_t> value_end = json_value_end(text, at);
            if (!value_end || *value_end == at) return std::nullopt;
            at = *value_end;
        }
        at = skip_json_space(text, at);
        if (at < text.size() && text[at] == ',') {
            at = skip_json_space(text, at + 1);
            continue;
        }
        if (at >= text.size() || text[at] != '}') return std::nullopt;
        break;
    }
    if (skip_json_space(text, at + 1) != text.size()) return std::nullopt;
    return entries;
}

// Calls `each(begin, end)` for every entry of a "files" array's inside (as `entries_text_from`
// gives it) until it returns false. False when the text is not a run of values split by commas.
template <class Each>
bool each_listed_entry(std::string_view entries, Each&& each) {
    std::size_t at = skip_json_space(entries, 0);
    while (at < entries.size()) {
        const std::optional<std::size_t> end = json_value_end(entries, at);
        if (!end || *end == at) return false;
        if (!each(at, *end)) return true;
        at = skip_json_space(entries, *end);
        if (at >= entries.size()) break;
        if (entries[at] != ',') return false;
        at = skip_json_space(entries, at + 1);
    }
    return true;
}

// A JSON string's text: as it stands when it holds no escape, else as the parser reads it.
std::optional<std::string> json_string_text(std::string_view token) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    const auto parsed = parse_json(token);
    if (!parsed || parsed.value().kind != Kind::string) return std::nullopt;
    return parsed.value().text;
}

// What a close needs of one entry, read without the rest of it: its path as the reading takes it
// (`read_entry`: its exact bytes where they stand beside a readable path), and where its
// "selected" says true, if it does.
struct EntryLook {
    std::optional<std::string> path;
    std::optional<std::size_t> selected_at;
};

EntryLook look_at_entry(std::string_view entry) {
    EntryLook look;
    std::size_t at = skip_json_space(entry, 0);
    if (at >= entry.size() || entry[at] != '{') return look;
    at = skip_json_space(entry, at + 1);
    std::optional<std::string> path_bytes;
    while (at < entry.size() && entry[at] == '"') {
        const std::optional<std::size_t> key_end = json_value_end(entry, at);
        if (!key_end) return {};
        const std::optional<std::string> key = json_string_text(entry.substr(at, *key_end - at));
        at = skip_json_space(entry, *key_end);
        if (at >= entry.size() || entry[at] != ':') return {};
        at = skip_json_space(entry, at + 1);
        const std::optional<std::size_t> value_end = json_value_end(entry, at);
        if (!value_end || *value_end == at) return {};
        const std::string_view value = entry.substr(at, *value_end - at);
        if (key == "path") {
            look.path = json_string_text(value);
        } else if (key == "pathBytes") {
            if (const std::optional<std::string> hex = json_string_text(value)) path_bytes = bytes_of_hex(*hex);
        } else if (key == "selected") {
            look.selected_at.reset();
            if (value == "true") look.selected_at = at;
        }
        at = skip_json_space(entry, *value_end);
        if (at >= entry.size() || entry[at] != ',') break;
        at = skip_json_space(entry, at + 1);
    }
    if (look.path && path_bytes && path_bytes->find('\0') == std::string::npos &&
        utf8_lossy(*path_bytes) == *look.path)
        look.path = std::move(path_bytes);
    return look;
}

// A row added meanwhile whose file an entry of the list holds, as a close writes it: it takes the
// entry's tempo factor, tag record and token where it holds none of its own, as the row itself does
// once the reading reaches the entry (`take_recorded_fields`). `chose_tempo`: the user chose the
// row's factor.
void take_entry_fields(SavedListSnapshot::Entry& row, bool chose_tempo, const SavedFile& entry) {
    LibraryFile fields;
    fields.tempo_factor = chose_tempo ? TempoFactor::chosen(row.tempo_factor) : TempoFactor(row.tempo_factor);
    fields.tag = row.tag;
    fields.bookmark = std::move(row.bookmark);
    take_recorded_fields(fields, entry.tempoFactor, entry.tag, FileToken(entry.bookmark));
    row.tempo_factor = fields.tempo_factor;
    row.tag = fields.tag;
    row.bookmark = std::move(fields.bookmark);
}

// The entries of the list not read yet (from its `read`-th on; `entries` is the inside of its
// "files" array), as a whole reading would make rows of them: one whose path an entry read before
// holds was folded into that one's row; one whose path a file added meanwhile holds gives way to
// that row (as the user sees it), which takes the entry's tempo factor, tag record and token where
// it holds none of its own (`added_chose_tempo`: the user chose the row's factor) and is selected
// where the entry was; and an entry's selection counts only while the list's selection stands
// (`remembered_selection`: the user chose nothing else meanwhile). Every other byte of every other
// entry is kept. `added`: the rows added meanwhile. `listed`: the rows read so far, when how many
// entries they stand for is not known (`read` is then 0): an entry whose path one of them holds was
// read. Nothing when the text is not a run of entries.
std::optional<std::string> entries_to_keep(std::string_view entries, std::size_t read,
                                           std::span<SavedListSnapshot::Entry> added,
                                           const std::vector<bool>& added_chose_tempo, bool remembered_selection,
                                           std::span<const SavedListSnapshot::Entry> listed = {}) {
    std::unordered_map<std::string_view, std::size_t> added_at;
    added_at.reserve(added.size());
    for (std::size_t i = 0; i < added.size(); ++i) added_at.try_emplace(added[i].path.native(), i);
    std::vector<bool> added_took(added.size(), false);
    std::unordered_set<std::string> read_paths;
    read_paths.reserve(listed.size());
    for (const SavedListSnapshot::Entry& row : listed) read_paths.emplace(row.path.native());
    std::string kept;
    std::size_t index = 0;
    const bool whole = each_listed_entry(entries, [&](std::size_t begin, std::size_t end) {
        const std::string_view entry = entries.substr(begin, end - begin);
        EntryLook look = look_at_entry(entry);
        if (index++ < read) {
            if (look.path) read_paths.insert(std::move(*look.path));
            return true;
        }
        if (look.path && read_paths.contains(*look.path)) return true;
        if (look.path) {
            if (const auto holder = added_at.find(*look.path); holder != added_at.end()) {
                SavedListSnapshot::Entry& row = added[holder->second];
                // The first entry of a path is the one a reading makes the row of; the rest fold into it.
                if (!added_took[holder->second]) {
                    added_took[holder->second] = true;
                    const auto parsed = parse_json(entry);
                    if (std::optional<SavedFile> file = parsed ? read_entry(parsed.value()) : std::nullopt) {
                        file->tempoFactor = checked_tempo_factor(file->tempoFactor);
                        take_entry_fields(row, added_chose_tempo[holder->second], *file);
                    }
                }
                if (look.selected_at && remembered_selection) row.selected = true;
                return true;
            }
        }
        if (kept.empty()) kept.reserve(entries.size() - begin);
        if (!kept.empty()) kept += ',';
        if (look.selected_at && !remembered_selection) {
            kept.append(entry.substr(0, *look.selected_at));
            kept += "false";
            kept.append(entry.substr(*look.selected_at + 4));
        } else {
            kept.append(entry);
        }
        return true;
    });
    if (!whole) return std::nullopt;
    return kept;
}

// A close while the saved list is still being read, with files added meanwhile: the rows read so far
// as they now stand, the entries of the list on disk not read yet, and the added files after them.
// Nothing when the list on disk cannot be read whole: then writing over it would lose files, and it
// stays as it is.
std::optional<SavedListSnapshot> list_with_joined_rows(Library& library, const fs::path& file) {
    // The entries not read yet go back as the file held them, byte for byte: every field of
    // theirs is kept, whatever it is, and a list of 200,000 is not parsed a second time on this
    // thread while the reading thread parses it too. The file's entries are kept from the first
    // such close on: a close turned down (the settings could not be saved) leaves the reading going
    // on over the list as it was, while the file on disk is now the one that close wrote.
    std::optional<std::string> bytes;
    if (!library.close_list_entries) {
        bytes = read_own_file(file, kMaxLibraryBytes);
        if (!bytes) return std::nullopt;
        if (library.listed_entries_read != std::numeric_limits<std::size_t>::max()) {
            if (const auto entries = entries_text_from(*bytes, 0)) library.close_list_entries = std::string(*entries);
        }
    }
    if (library.close_list_entries) {
        SavedListSnapshot rows = take_saved_list_snapshot(library);
        // The listed rows first, as the list on disk had them; the added ones after its rest.
        const auto listed_id = [&library](std::uint64_t id) {
            return id >= library.listed_first && id < library.listed_end;
        };
        SavedListSnapshot joined;
        joined.entries.reserve(rows.entries.size());
        for (std::size_t i = 0; i < rows.entries.size(); ++i)
            if (listed_id(library.rows[i].id)) joined.entries.push_back(std::move(rows.entries[i]));
        joined.listed_text_at = joined.entries.size();
        for (std::size_t i = 0; i < rows.entries.size(); ++i)
            if (!listed_id(library.rows[i].id)) joined.entries.push_back(std::move(rows.entries[i]));
        std::vector<bool> added_chose_tempo;
        for (const LibraryFile& row : library.rows)
            if (!listed_id(row.id)) added_chose_tempo.push_back(row.tempo_factor.is_chosen());
        const bool remembered_selection =
            std::all_of(library.selection.begin(), library.selection.end(), listed_id);
        // How many entries the rows read stand for is not known where the file held entries the
        // reading left out (a damaged one). The entries were kept all the same by a first close made
        // before any part came (the count was 0 then): this close, like that one, counts none of
        // them read, but those whose paths the rows read so far hold. Counting every one read would
        // lose all those not read yet.
        const bool count_known = library.listed_entries_read != std::numeric_limits<std::size_t>::max();
        const std::span<const SavedListSnapshot::Entry> listed_rows(joined.entries.data(), joined.listed_text_at);
        std::optional<std::string> kept = entries_to_keep(
            *library.close_list_entries, count_known ? library.listed_entries_read : 0,
            std::span(joined.entries).subspan(joined.listed_text_at), added_chose_tempo, remembered_selection,
            count_known ? std::span<const SavedListSnapshot::Entry>() : listed_rows);
        if (kept) {
            joined.listed_text = std::move(*kept);
            return joined;
        }
        library.close_list_entries.reset();
    }
    if (!bytes) return std::nullopt;
    bool whole = true;
    std::optional<SavedLibrary> saved = saved_library_from_json_lenient(*bytes, whole);
    bytes.reset();
    if (!saved || !whole) return std::nullopt;
    SavedListSnapshot rows = take_saved_list_snapshot(library);
    std::unordered_map<std::string_view, std::size_t> row_at;
    row_at.reserve(rows.entries.size());
    for (std::size_t i = 0; i < rows.entries.size(); ++i)
        row_at.try_emplace(rows.entries[i].path.native(), i);
    std::vector<bool> taken(rows.entries.size(), false);
    SavedListSnapshot merged;
    merged.entries.reserve(saved->files.size() + rows.entries.size());
    for (SavedFile& entry : saved->files) {
        if (const auto at = row_at.find(entry.path); at != row_at.end()) {
            SavedListSnapshot::Entry& row = rows.entries[at->second];
            const LibraryFile& held = library.rows[at->second];
            // A file added meanwhile that the list holds takes what the list recorded for it, as a
            // whole reading would give it, where the user chose nothing else on it.
            const bool added = held.id < library.listed_first || held.id >= library.listed_end;
            if (added && !taken[at->second]) take_entry_fields(row, held.tempo_factor.is_chosen(), entry);
            if (!taken[at->second]) merged.entries.push_back(row);
            taken[at->second] = true;
            continue;
        }
        merged.entries.push_back(saved_entry(std::move(entry)));
    }
    for (std::size_t i = 0; i < rows.entries.size(); ++i)
        if (!taken[i]) merged.entries.push_back(std::move(rows.entries[i]));
    return merged;
}

SavedListSaver& saver_of(Library& library) {
    if (!library.list_saver) library.list_saver = std::make_shared<SavedListSaver>(library.waker);
    return *library.list_saver;
}

}  // namespace

std::error_code save_library(SavedListState state, SaveWhy why, const SavedListEnv& env) {
    Library& library = state.library;
    const fs::path file = library_path(state.data_folder);
    std::optional<SavedListSnapshot> snapshot;
    // A close cannot wait for a long list to be read (a loaded machine takes many seconds): what
    // the user added meanwhile is written with the list as it is on disk, so that every file the
    // window accepted is saved.
    const bool joined = library.next_file_id != library.listed_end;
    if (why == SaveWhy::close && library.list_loading && joined && state.prefs.remembersFiles) {
        snapshot = list_with_joined_rows(library, file);
        if (snapshot) library.list_loading = false;
    }
    const bool written = list_to_be_saved(state, why == SaveWhy::update_restart, env);
    if (snapshot) library.list_loading = true;
    if (!written) return {};
    SavedListSaver& saver = saver_of(library);
    if (!snapshot) snapshot = take_saved_list_snapshot(library, saver.take_room());
    library.list_on_disk = false;
    library.list_save_asked = saver.save(file, std::move(*snapshot));
    if (why == SaveWhy::changed || why == SaveWhy::remembering_on) return {};
    // The close and the restart go on only once the list is on disk (or failed to get there).
    saver.flush();
    return take_library_save_result(library).value_or(std::error_code{});
}

void remove_saved_list(Library& library, const fs::path& data_folder) {
    const fs::path file = library_path(data_folder);
    if (library.list_saver) {
        (void)library.list_saver->remove_list(file);
    } else {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    library.list_on_disk = false;
}

std::optional<std::error_code> take_library_save_result(Library& library) {
    if (!library.list_saver) return std::nullopt;
    const std::optional<SavedListSaver::Result> result = library.list_saver->take_result();
    if (!result) return std::nullopt;
    library.list_write_seconds = result->seconds;
    if (result->error == std::errc::operation_canceled) return std::nullopt;
    if (result->generation == library.list_save_asked) library.list_on_disk = !result->error;
    return result->error;
}

void make_room_for_list_saves(Library& library) {
    saver_of(library).make_room(library.rows.size() + library.rows.size() / 8);
}

void wait_for_library_save(Library& library) {
    if (library.list_saver) library.list_saver->flush();
}

}  // namespace kestrune
