// Arbitrary bytes as the channel file: reading never crashes; setting a key rewrites the file so
// that it reads back as what was read with that one key changed, every other key and value byte for
// byte, and a second rewrite leaves the same bytes. The stored channel reads as its normalised
// name, which is "beta" or 1 to 24 bytes of a-z, 0-9 and "-", and normalises to itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "model/update_channel.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

// A fresh folder per input, in memory where there is one: every set is a durable write.
struct Folder {
    fs::path path;
    Folder() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "kestrune-channel-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void check_name(std::string_view text) {
    const std::string name = normalise_channel_name(text);
    if (name.empty() || name.size() > 24) std::abort();
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
    }
    if (normalise_channel_name(name) != name) std::abort();
    if (channel_display_name(name).empty()) std::abort();
    // Only the first character changes.
    const std::string capital = capitalize_first_letter(text);
    if (text.size() > 1 && capital.size() < text.size() - 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_name(text);

    const Folder folder;
    const fs::path file = folder.path / "access.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ChannelValues expected = channel_file_read(file);
    // The new channel: the input's last bytes, up to 30 of them.
    const std::string channel(text.substr(text.size() > 30 ? text.size() - 30 : 0));
    if (channel_file_set(file, "channel", channel)) std::abort();
    expected.insert_or_assign("channel", channel);
    const ChannelValues read = channel_file_read(file);
    // A channel that is not UTF-8 is written with replacement characters; the rest stays exact.
    ChannelValues others = read, expected_others = expected;
    others.erase("channel");
    expected_others.erase("channel");
    if (others != expected_others || !read.contains("channel")) std::abort();
    if (read == expected && update_channel(file) != normalise_channel_name(channel)) std::abort();

    const std::string written = slurp(file);
    if (channel_file_set(file, "channel", read.at("channel"))) std::abort();
    if (slurp(file) != written) std::abort();

    if (channel_file_set(file, "channel", std::nullopt)) std::abort();
    if (channel_file_read(file) != others || update_channel(file) != "beta") std::abort();
    return 0;
}
