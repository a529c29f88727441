/*
 * Answers the record reader's questions about simdjson values: the kind as words, numbers as
 * doubles, members by key, elements by index, and compact text. FastView's find and operator[] are
 * const but move mutable cursors, so the cost of a lookup depends on the one before. The first
 * find on a view also checks the object's keys for repeats and reports through the flag pointer
 * handed on to each view made from it. Text output takes a detour through an nlohmann-json tree.
 */
#include "record/json_views.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ampgain::record::detail {
namespace {

using nlohmann::json;
using simdjson::dom::element_type;

// A key's length with its first and last eight bytes, mixed: cheap, and
// apart for the record's keys.
std::size_t key_hash(std::string_view key) {
    // Both words start at zero, so the bytes a short key does not fill are defined. A 10-byte key
    // puts bytes 0 to 7 in head and bytes 8 and 9 in tail. In a 20-byte key, bytes 8 to 11 enter
    // neither, so keys differing only there collide and the caller has to compare them.
    std::uint64_t head = 0, tail = 0;
    const std::size_t n = key.size();
    std::memcpy(&head, key.data(), std::min<std::size_t>(n, 8));
    if (n > 8)
        std::memcpy(&tail, key.data() + n - std::min<std::size_t>(n - 8, 8),
                    std::min<std::size_t>(n - 8, 8));
    std::uint64_t h = (head ^ (tail * 0x9e3779b97f4a7c15ull) ^ n) * 0xff51afd7ed558ccdull;
    // Folds high bits into the low ones, the only ones the caller's mask keeps.
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Open addressing over the keys' hashes; equal hashes compare the keys.
bool has_duplicate_keys(simdjson::dom::object o) {
    const std::size_t n = o.size();
    if (n < 2) return false;
    // A power of two lets a mask replace the modulo, and room for twice the keys keeps probes
    // short and leaves empty slots to end them: 5 keys give 16 slots.
    std::size_t capacity = 4;
    while (capacity < 2 * n)
        capacity <<= 1;
    // The storage is reused by later calls on the thread. Views left from an earlier document may
    // dangle, but assign overwrites them before a slot is read.
    thread_local std::vector<std::string_view> slots;
    slots.assign(capacity, std::string_view());
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string_view key = it.key();
        std::size_t at = key_hash(key) & (capacity - 1);
        // A slot is empty when its data pointer is null, not when its length is zero, so the key
        // "" still takes up a slot.
        for (; slots[at].data() != nullptr; at = (at + 1) & (capacity - 1))
            if (slots[at] == key) return true;
        slots[at] = key;
    }
    return false;
}

json tree_of(simdjson::dom::element e) {
    switch (e.type()) {
        case element_type::ARRAY: {
            json a = json::array();
            // value_unsafe skips the error check; the switch has already settled the type, here
            // and in the cases below.
            const simdjson::dom::array elements = e.get_array().value_unsafe();
            for (simdjson::dom::element v : elements)
                a.push_back(tree_of(v));
            return a;
        }
        case element_type::OBJECT: {
            json o = json::object();
            // A key given twice keeps its last value, as when nlohmann-json parses.
            const simdjson::dom::object members = e.get_object().value_unsafe();
            for (const simdjson::dom::key_value_pair kv : members)
                o[std::string(kv.key)] = tree_of(kv.value);
            return o;
        }
        case element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            // nlohmann-json's parser stores integers without a minus sign as unsigned, so the same
            // kind is chosen here.
            return v >= 0 ? json(static_cast<std::uint64_t>(v)) : json(v);
        }
        case element_type::UINT64:
            return json(e.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return json(e.get_double().value_unsafe());
        case element_type::STRING:
            return json(std::string(e.get_string().value_unsafe()));
        case element_type::BOOL:
            return json(e.get_bool().value_unsafe());
        case element_type::NULL_VALUE:
            break;
    }
    return json();
}

}  // namespace

const char* TreeView::type_name() const {
    switch (j_->type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "a number";
        default:
            return "a value of no JSON type";
    }
}

// The same words as TreeView::type_name for the same kinds; change both together, or messages will
// depend on the view used.
const char* FastView::type_name() const {
    switch (type()) {
        case element_type::NULL_VALUE:
            return "null";
        case element_type::OBJECT:
            return "an object";
        case element_type::ARRAY:
            return "an array";
        case element_type::STRING:
            return "a string";
        case element_type::BOOL:
            return "a boolean";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return "a number";
    }
    return "a value of no JSON type";
}

// Callers check is_number first, as the default branch does not look at the error. Integers beyond
// 2^53 may be rounded.
double FastView::as_double() const {
    switch (type()) {
        case element_type::INT64:
            return static_cast<double>(e_.get_int64().value_unsafe());
        case element_type::UINT64:
            return static_cast<double>(e_.get_uint64().value_unsafe());
        default:
            return e_.get_double().value_unsafe();
    }
}

std::optional<FastView> FastView::find(const char* key) const {
    const simdjson::dom::object o = e_.get_object().value_unsafe();
    const auto end = o.end();
    if (!checked_) {
        checked_ = true;
        // Set before the first scan, since both loops below start from or stop at the cursor.
        cursor_ = o.begin();
        if (has_duplicate_keys(o)) *duplicates_ = true;
    } else if (cursor_ != end) {
        // Keys asked for in the record's order: the one after the last.
        auto next = cursor_;
        if (++next != end && next.key_equals(key)) {
            cursor_ = next;
            return FastView(next.value(), duplicates_);
        }
    }
    const std::string_view k(key);
    // Starts at the cursor itself, so asking for the same key twice works. With keys a, b, c, d
    // and the last hit on b, asking for a tries c, then b to d, then wraps round to a. A miss
    // leaves the cursor where it was.
    for (auto it = cursor_; it != end; ++it)
        if (it.key_equals(k)) {
            cursor_ = it;
            return FastView(it.value(), duplicates_);
        }
    for (auto it = o.begin(); it != cursor_; ++it)
        if (it.key_equals(k)) {
            cursor_ = it;
            return FastView(it.value(), duplicates_);
        }
    return std::nullopt;
}

FastView FastView::operator[](std::size_t i) const {
    // There is no bounds check: i must be below size(). After element 5, element 7 takes two
    // steps, while element 3 restarts at the front and takes three.
    if (!started_ || i < nextIndex_) {
        const simdjson::dom::array a = e_.get_array().value_unsafe();
        next_ = a.begin();
        nextIndex_ = 0;
        started_ = true;
    }
    for (; nextIndex_ < i; ++nextIndex_)
        ++next_;
    return FastView(*next_, duplicates_);
}

std::string FastView::dump() const {
    return tree_of(e_).dump();
}

}  // namespace ampgain::record::detail
