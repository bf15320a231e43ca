#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

// The addresses that a file's data records have written so far, as disjoint spans, so that a
// record writing an address again with other data is caught: flash cannot be written twice
// without an erase, so what the device would then hold depends on the device. Spans that stand
// for bytes the flash image holds keep no bytes (the image has them); the others keep theirs.
// One thread.
class CWrittenSpans {
  public:
    static constexpr uint64_t NO_CONFLICT = UINT64_MAX;

    explicit CWrittenSpans(bool keepBytes) : m_bKeepBytes(keepBytes) {}

    void Clear() { m_spans.clear(); }

    // Marks [begin, begin + count) written with `data`. Returns the first address of it that was
    // written before with another byte (NO_CONFLICT when none). Where the spans keep no bytes,
    // `earlier(address, count)` gives what was written there before.
    template <typename Earlier>
    uint64_t Write(uint64_t begin, const uint8_t* data, uint32_t count, Earlier earlier) {
        const uint64_t end = begin + count;
        if (!m_spans.empty()) {
            // The common case, records in address order: at or after the end of the last span,
            // nothing to compare; the last span grows, or a new one follows it.
            Span& tail = std::prev(m_spans.end())->second;
            if (begin == tail.end) {
                if (m_bKeepBytes) {
                    tail.bytes.insert(tail.bytes.end(), data, data + count);
                }
                tail.end = end;
                return NO_CONFLICT;
            }
            if (begin > tail.end) {
                m_spans.emplace_hint(m_spans.end(), begin, NewSpan(data, count, end));
                return NO_CONFLICT;
            }
        }
        // The spans that overlap [begin, end) or touch it.
        auto first = m_spans.upper_bound(begin);
        if (first != m_spans.begin() && std::prev(first)->second.end >= begin) {
            --first;
        }
        auto last = first;
        for (; last != m_spans.end() && last->first <= end; ++last) {
            const uint64_t from = std::max(begin, last->first);
            const uint64_t to = std::min(end, last->second.end);
            if (from >= to) {
                continue;  // only touches
            }
            const uint8_t* before = m_bKeepBytes ? last->second.bytes.data() + (from - last->first)
                                                 : earlier(from, static_cast<uint32_t>(to - from));
            for (uint64_t address = from; address < to; ++address) {
                if (before[address - from] != data[address - begin]) {
                    return address;
                }
            }
        }
        if (first == last) {
            m_spans.emplace(begin, NewSpan(data, count, end));
        } else if (std::next(first) == last && first->first <= begin) {
            // Within or at the end of one span: the span grows at its end.
            Span& span = first->second;
            if (end > span.end) {
                if (m_bKeepBytes) {
                    span.bytes.insert(span.bytes.end(), data + (span.end - begin), data + count);
                }
                span.end = end;
            }
        } else {
            const uint64_t mergedBegin = std::min(begin, first->first);
            Span merged{std::max(end, std::prev(last)->second.end), {}};
            if (m_bKeepBytes) {
                merged.bytes.resize(merged.end - mergedBegin);
                for (auto at = first; at != last; ++at) {
                    std::copy(at->second.bytes.begin(), at->second.bytes.end(),
                              merged.bytes.begin() + (at->first - mergedBegin));
                }
                std::copy(data, data + count, merged.bytes.begin() + (begin - mergedBegin));
            }
            m_spans.erase(first, last);
            m_spans.emplace(mergedBegin, std::move(merged));
        }
        return NO_CONFLICT;
    }

  private:
    struct Span {
        uint64_t end = 0;
        std::vector<uint8_t> bytes;  // when kept: the span's bytes from its begin
    };
    Span NewSpan(const uint8_t* data, uint32_t count, uint64_t end) const {
        Span span{end, {}};
        if (m_bKeepBytes) {
            span.bytes.assign(data, data + count);
        }
        return span;
    }
    bool m_bKeepBytes;
    std::map<uint64_t, Span> m_spans;  // by begin
};
