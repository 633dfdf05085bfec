#pragma once
// Large allocations that are filled right away: on this kind of machine a fresh page costs a
// fault per 4 KiB, and huge pages cut that by 512.
#include <cstddef>
#include <new>

namespace ns {

// Keeps the C library's allocator from handing memory back to the system after every request of
// a few hundred KiB: by default each such block is mapped and unmapped again (or the heap's top is
// trimmed), so a 100 KB JSON request cost twenty page faults a KiB over, more than its parsing.
// Blocks up to 4 MiB come from the heap, and up to 8 MiB freed at its top stays there; larger
// ones are still mapped and given back whole. Settings made through the allocator's own
// environment variables win. Call it first thing in main.
void tune_allocator();

// Asks the kernel for huge pages over the whole 2 MiB pages inside [data, data + size). Only a
// hint: where the kernel declines, or on other systems, nothing changes. Call it before the
// memory is first touched.
void advise_huge_pages(void* data, std::size_t size);

// The allocator of JSON arrays and objects: plain operator new, with the huge-page hint for blocks
// of several MiB (an object of a million members is tens of MiB of member records).
template <class T>
struct HugePageHintAllocator {
    using value_type = T;
    static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    HugePageHintAllocator() noexcept = default;
    template <class U>
    HugePageHintAllocator(const HugePageHintAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = nullptr;
        if constexpr (kOverAligned)
            p = ::operator new(n * sizeof(T), std::align_val_t(alignof(T)));
        else
            p = ::operator new(n * sizeof(T));  // the aligned form costs the C library a slower path
        advise_huge_pages(p, n * sizeof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept {
        if constexpr (kOverAligned)
            ::operator delete(p, std::align_val_t(alignof(T)));
        else
            ::operator delete(p);
    }

    template <class U>
    bool operator==(const HugePageHintAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace ns
