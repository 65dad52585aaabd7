#pragma once
// A cache whose entries live while consecutive frames use them. It holds this frame's map and last
// frame's map, both filed under a 64-bit hash of the key's fields; each entry keeps its full key,
// so a hash collision only costs a rebuild. A lookup that misses this frame's map takes the entry
// out of last frame's map and promotes it when its key matches (or drops it when not). At the end
// of every frame whatever last frame's map still holds is released and the maps change places, so
// a resource is released at the end of the first frame that does not use it.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace kestrune::render {

template <class Key, class Value, class KeyEq = std::equal_to<Key>>
class TwoGenerationCache {
   public:
    // The value cached under `hash` for `key`, promoted into this frame's map when it came from
    // last frame's; nullptr when neither map holds it.
    Value* find(std::uint64_t hash, const Key& key) {
        if (auto it = this_frame_.find(hash); it != this_frame_.end() && KeyEq{}(it->second.key, key))
            return &it->second.value;
        auto old = last_frame_.find(hash);
        if (old == last_frame_.end()) return nullptr;
        Entry entry = std::move(old->second);
        last_frame_.erase(old);
        if (!KeyEq{}(entry.key, key)) return nullptr;
        auto [it, inserted] = this_frame_.insert_or_assign(hash, std::move(entry));
        return &it->second.value;
    }

    // Files a new value in this frame's map, replacing whatever was there under the hash.
    Value& insert(std::uint64_t hash, Key key, Value value) {
        auto [it, inserted] = this_frame_.insert_or_assign(hash, Entry{std::move(key), std::move(value)});
        return it->second.value;
    }

    void end_frame() {
        last_frame_.clear();
        std::swap(this_frame_, last_frame_);
    }

    void clear() {
        this_frame_.clear();
        last_frame_.clear();
    }

    std::size_t this_frame_size() const { return this_frame_.size(); }
    std::size_t last_frame_size() const { return last_frame_.size(); }

   private:
    struct Entry {
        Key key;
        Value value;
    };
    std::unordered_map<std::uint64_t, Entry> this_frame_;
    std::unordered_map<std::uint64_t, Entry> last_frame_;
};

}  // namespace kestrune::render
