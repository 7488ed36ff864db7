// Single-producer / single-consumer hand-over of immutable objects to the audio thread.
//
// Ownership: the producer builds an object and push()es it; the audio thread takes it with
// takeInto() (or takePending()) and from then on owns it until it hands it back with retire().
// Retired objects wait in a 32-slot ring until the producer frees them on its own thread
// (freeRetired(), called before every push, or drain() at destruction). The audio thread never
// allocates or frees an object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

template <class T> struct NqMailbox
{
    static constexpr std::uint64_t kRingSize = 32;

    std::atomic<T*> pending{nullptr};
    T* retired[kRingSize] = {};
    std::atomic<std::uint64_t> writeIndex{0}; // advanced only by the audio thread
    std::atomic<std::uint64_t> readIndex{0};  // advanced only by the producer

    NqMailbox() = default;
    NqMailbox(const NqMailbox&) = delete;
    NqMailbox& operator=(const NqMailbox&) = delete;

    // ---- audio thread -------------------------------------------------------------------

    // True when retire() would succeed. Room only grows while the audio thread looks, since only
    // the producer frees slots.
    bool hasRoom() const noexcept
    {
        const std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
        const std::uint64_t r = readIndex.load(std::memory_order_acquire);
        return w - r < kRingSize;
    }

    // Puts x into the ring for the producer to free. False (and nothing done) when the ring is
    // full; a null object counts as done.
    bool retire(T* x) noexcept
    {
        if (x == nullptr)
            return true;
        const std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
        const std::uint64_t r = readIndex.load(std::memory_order_acquire);
        if (w - r > kRingSize - 1)
            return false;
        retired[w & (kRingSize - 1)] = x;
        writeIndex.store(w + 1, std::memory_order_release);
        return true;
    }

    // Takes the pending object (or null). The caller owns it.
    T* takePending() noexcept { return pending.exchange(nullptr, std::memory_order_seq_cst); }

    // Replaces `current` by the pending object, retiring the replaced one. When `current` is set
    // and the ring is full, the pending object is left where it is (taken at a later call, once
    // the producer has freed the ring), so that no object is lost or freed here. Returns true
    // when `current` changed.
    bool takeInto(T*& current) noexcept
    {
        if (current != nullptr && !hasRoom())
            return false;
        T* next = takePending();
        if (next == nullptr)
            return false;
        retire(current); // cannot fail: room was checked and only grows
        current = next;
        return true;
    }

    // ---- producer thread ----------------------------------------------------------------

    // Frees every retired object.
    template <class Deleter = std::default_delete<T>> void freeRetired(Deleter del = Deleter{})
    {
        const std::uint64_t w = writeIndex.load(std::memory_order_acquire);
        for (std::uint64_t i = readIndex.load(std::memory_order_relaxed); i < w; ++i)
        {
            T*& slot = retired[i & (kRingSize - 1)];
            if (slot != nullptr)
                del(slot);
            slot = nullptr;
            readIndex.store(i + 1, std::memory_order_release);
        }
    }

    // Frees the retired objects, then makes x the pending object; a previous pending object that
    // the audio thread never took is freed. Takes ownership of x (which may be null).
    template <class Deleter = std::default_delete<T>> void push(T* x, Deleter del = Deleter{})
    {
        freeRetired(del);
        T* old = pending.exchange(x, std::memory_order_seq_cst);
        if (old != nullptr)
            del(old);
    }

    // At destruction of the consumer (no audio thread running): frees the pending object and
    // every retired one.
    template <class Deleter = std::default_delete<T>> void drain(Deleter del = Deleter{})
    {
        T* old = pending.exchange(nullptr, std::memory_order_seq_cst);
        if (old != nullptr)
            del(old);
        freeRetired(del);
    }
};
