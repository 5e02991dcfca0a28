// What a history may find on flash, kept apart from the store: the images one
// of which is the record (the results of the last write that returned 0, or
// of a start-up that left both copies holding one image), and the images of
// the writes in flight after it (they failed, or their process died). A
// start-up must load one of these; nothing else is the record.
//
// A write's result is its bytes over one of the images its process could
// have built on: any image a start-up could load now, with all of the bytes
// its process wrote in writes that have not returned 0 since (with the
// shared chunk too: a process takes flash in at every commit and keeps its
// own such bytes beside the chunk), as a failed commit keeps its bytes in the image for
// the next one, or with none of them (a child forked in the middle of a
// commit may take none of its parent's for its own). The history picks every value so that each byte differs from
// every byte that position ever held, so a byte-wise merge of a process's own
// changes and a plain overwrite of the field give the same image.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace history {

using Image = std::vector<uint8_t>;

struct Patch {
    std::size_t pos = 0;
    std::vector<uint8_t> bytes;
};

inline Image applied(Image image, const Patch &patch)
{
    std::copy(patch.bytes.begin(), patch.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(patch.pos));
    return image;
}

class Model {
public:
    explicit Model(const Image &factory) : durable_{factory} { remember(factory); }

    // Every image a start-up may load now.
    std::vector<Image> loadable() const
    {
        std::vector<Image> all = durable_;
        for (const Image &image : in_flight_)
            add(all, image);
        return all;
    }
    // Each write in flight may build on every image before it, so their
    // number grows with every one: past this many the model cannot follow.
    static constexpr std::size_t kMostImages = 64;
    bool saturated() const { return durable_.size() + in_flight_.size() > kMostImages; }

    bool may_load(const Image &image) const
    {
        const std::vector<Image> all = loadable();
        return std::find(all.begin(), all.end(), image) != all.end();
    }

    // A write of `patch` by process `who`: returned 0, or not (failed, killed).
    // `also` are further images it may have built on (its own view, when no
    // copy may be left on flash to take in). Returns the images it may have made.
    std::vector<Image> write(int who, const Patch &patch, bool returned_zero, const std::vector<Image> &also = {})
    {
        std::vector<Patch> &kept = pending(who);
        std::vector<Image> bases = loadable();
        for (const Image &image : also)
            add(bases, image);
        std::vector<Image> results;
        for (const Image &base : bases) {
            Image with_kept = base;
            for (const Patch &earlier : kept)
                with_kept = applied(with_kept, earlier);
            add(results, applied(with_kept, patch));
            add(results, applied(base, patch));
        }
        for (const Image &image : results)
            remember(image);
        if (returned_zero) {
            durable_ = results;
            in_flight_.clear();
            kept.clear();
            return results;
        }
        for (const Image &image : results)
            add(in_flight_, image);
        kept.push_back(patch);
        return results;
    }

    // A start-up left both copies holding `image` (one it may load): it is
    // the record now, and nothing in flight before can come back.
    void settled(const Image &image)
    {
        durable_ = {image};
        in_flight_.clear();
    }

    // A process inherits another's pending bytes (a fork) or ends (they go).
    void forked(int parent, int child) { pending(child) = pending(parent); }
    void ended(int who) { own_.erase(who); }
    // The power failed or the device rebooted: every process is gone.
    void power_lost() { own_.clear(); }

    // Whether `value` at `pos` differs from every byte each of its positions held.
    bool fresh(std::size_t pos, const std::vector<uint8_t> &value) const
    {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (seen_[pos + i].test(value[i]))
                return false;
        return true;
    }
    bool seen(std::size_t pos, uint8_t byte) const { return seen_[pos].test(byte); }

    // Adds `image` to `set` unless it is there already.
    static void add(std::vector<Image> &set, const Image &image)
    {
        if (std::find(set.begin(), set.end(), image) == set.end())
            set.push_back(image);
    }

private:
    void remember(const Image &image)
    {
        for (std::size_t i = 0; i < image.size() && i < seen_.size(); ++i)
            seen_[i].set(image[i]);
    }
    std::vector<Patch> &pending(int who) { return own_[who]; }

    std::vector<Image> durable_;
    std::vector<Image> in_flight_;
    std::map<int, std::vector<Patch>> own_;
    std::array<std::bitset<256>, 2048> seen_{};
};

} // namespace history
