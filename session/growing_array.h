#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

// An array of plain values that grows without copying what it holds. Small, it lives on the heap;
// from MappedFrom bytes on it has a memory mapping of its own, which the kernel makes larger by
// moving page tables (mremap), so a record of tens of megabytes never stops the program to copy
// itself into fresh pages. (The heap's realloc would often copy instead: glibc raises its own
// mapping threshold as large blocks are freed.)
template <typename T> class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);
    // A mapping's length is a whole number of values.
    static_assert((sizeof(T) & (sizeof(T) - 1)) == 0 && sizeof(T) <= 64);

public:
    static constexpr qsizetype MappedFrom = qsizetype(64) * 1024;

    GrowingArray() = default;
    // Large, it asks for pages of 2 MiB where the system allows them: a 160 MiB record is then
    // 80 page faults instead of 40,960, and on a virtual machine each fault of a fresh page is
    // dear. Each array so made may hold up to 2 MiB more than it uses, so only the record's bytes
    // ask.
    explicit GrowingArray(bool hugePages)
        : m_hugePages(hugePages)
    {
    }
    GrowingArray(const GrowingArray &) = delete;
    GrowingArray &operator=(const GrowingArray &) = delete;
    ~GrowingArray() { release(); }

    qsizetype size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T *data() { return m_data; }
    const T *data() const { return m_data; }
    T &operator[](qsizetype i) { return m_data[i]; }
    const T &operator[](qsizetype i) const { return m_data[i]; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }

    // Replaces the values [at, at + count) by the n values at `values`, which must not lie in
    // this array.
    void replace(qsizetype at, qsizetype count, const T *values, qsizetype n)
    {
        Q_ASSERT(0 <= at && 0 <= count && at + count <= m_size && n >= 0);
        const qsizetype newSize = m_size - count + n;
        reserve(newSize);
        if (count != n && at + count < m_size)
            std::memmove(
                m_data + at + n, m_data + at + count, size_t(m_size - at - count) * sizeof(T));
        if (n > 0)
            std::memcpy(m_data + at, values, size_t(n) * sizeof(T));
        m_size = newSize;
    }
    void append(const T *values, qsizetype n) { replace(m_size, 0, values, n); }
    void append(T value) { append(&value, 1); }
    // New values are left as they were in memory; the caller sets them.
    void resize(qsizetype n)
    {
        reserve(n);
        m_size = n;
    }
    void assign(qsizetype n, T value)
    {
        release();
        resize(n);
        std::fill(m_data, m_data + n, value);
    }

    void release()
    {
        if (m_mapped)
            ::munmap(m_data, size_t(m_capacity) * sizeof(T));
        else
            std::free(m_data);
        m_data = nullptr;
        m_size = m_capacity = 0;
        m_mapped = false;
    }

private:
    void reserve(qsizetype n)
    {
        if (n <= m_capacity)
            return;
        // Doubling keeps appends linear.
        qsizetype wanted = std::max<qsizetype>({ n, m_capacity * 2, 4096 / qsizetype(sizeof(T)) });
        size_t bytes = size_t(wanted) * sizeof(T);
        if (bytes < size_t(MappedFrom)) {
            T *grown = static_cast<T *>(std::realloc(m_data, bytes));
            if (!grown)
                throw std::bad_alloc();
            m_data = grown;
            m_capacity = wanted;
            return;
        }
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        bytes = (bytes + page - 1) / page * page;
        wanted = qsizetype(bytes / sizeof(T));
        void *grown = nullptr;
        if (m_mapped) {
            grown = ::mremap(m_data, size_t(m_capacity) * sizeof(T), bytes, MREMAP_MAYMOVE);
        } else {
            grown = ::mmap(
                nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown != MAP_FAILED) {
                if (m_size > 0)
                    std::memcpy(grown, m_data, size_t(m_size) * sizeof(T));
                std::free(m_data);
            }
        }
        if (grown == MAP_FAILED)
            throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        if (m_hugePages && bytes >= HugePage)
            ::madvise(grown, bytes, MADV_HUGEPAGE); // only a hint: nothing to do if refused
#endif
        m_data = static_cast<T *>(grown);
        m_capacity = wanted;
        m_mapped = true;
    }

    static constexpr size_t HugePage = size_t(2) * 1024 * 1024;

    T *m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
    bool m_mapped = false;
    bool m_hugePages = false;
};
