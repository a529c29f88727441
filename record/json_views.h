// The two views the record reader walks a parsed record through, with one
// interface: a value of nlohmann-json's tree (the reference: it takes every
// JSON text, a duplicate key's last value winning) and a value of simdjson's
// document (the fast one). Internal to record/.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ampgain::record::detail {

class TreeView {
  public:
    explicit TreeView(const nlohmann::json* j) : j_(j) {}

    bool is_null() const { return j_->is_null(); }
    bool is_object() const { return j_->is_object(); }
    bool is_array() const { return j_->is_array(); }
    bool is_string() const { return j_->is_string(); }
    bool is_boolean() const { return j_->is_boolean(); }
    bool is_number() const { return j_->is_number(); }
    bool is_integer() const { return j_->is_number_integer(); }
    // An integer literal above the largest int64 (below 2^64).
    bool is_integer_beyond_int64() const {
        return j_->is_number_unsigned() &&
               j_->get<std::uint64_t>() >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    double as_double() const { return j_->get<double>(); }
    std::int64_t as_int() const { return j_->get<std::int64_t>(); }
    bool as_bool() const { return j_->get<bool>(); }
    std::string as_string() const { return j_->get<std::string>(); }
    const char* type_name() const;

    std::optional<TreeView> find(const char* key) const {
        const auto it = j_->find(key);
        if (it == j_->end()) return std::nullopt;
        return TreeView(&*it);
    }
    std::size_t size() const { return j_->size(); }
    TreeView operator[](std::size_t i) const { return TreeView(&(*j_)[i]); }
    // Compact JSON text, keys sorted.
    std::string dump() const { return j_->dump(); }

  private:
    const nlohmann::json* j_;
};

// Lookups in an object start where the last one hit, so keys asked for in
// the record's own order cost one comparison each. The first lookup in an
// object checks it for a key given twice, which the fast reader does not
// decide (`duplicates` is set; the caller reads the text again as a tree).
// Array elements are taken in order; going back starts from the front.
class FastView {
  public:
    FastView(simdjson::dom::element e, bool* duplicates) : e_(e), duplicates_(duplicates) {}

    bool is_null() const { return type() == simdjson::dom::element_type::NULL_VALUE; }
    bool is_object() const { return type() == simdjson::dom::element_type::OBJECT; }
    bool is_array() const { return type() == simdjson::dom::element_type::ARRAY; }
    bool is_string() const { return type() == simdjson::dom::element_type::STRING; }
    bool is_boolean() const { return type() == simdjson::dom::element_type::BOOL; }
    bool is_number() const { return is_integer() || type() == simdjson::dom::element_type::DOUBLE; }
    bool is_integer() const {
        return type() == simdjson::dom::element_type::INT64 || is_integer_beyond_int64();
    }
    // simdjson gives an integer uint64 only above the largest int64.
    bool is_integer_beyond_int64() const { return type() == simdjson::dom::element_type::UINT64; }
    double as_double() const;
    // Beyond int64 wrapped around, as nlohmann-json gives it.
    std::int64_t as_int() const {
        return is_integer_beyond_int64() ? static_cast<std::int64_t>(e_.get_uint64().value_unsafe())
                                         : e_.get_int64().value_unsafe();
    }
    bool as_bool() const { return e_.get_bool().value_unsafe(); }
    std::string as_string() const { return std::string(e_.get_string().value_unsafe()); }
    const char* type_name() const;

    std::optional<FastView> find(const char* key) const;
    std::size_t size() const { return e_.get_array().value_unsafe().size(); }
    FastView operator[](std::size_t i) const;
    // As TreeView::dump gives it for the same text.
    std::string dump() const;

  private:
    simdjson::dom::element_type type() const { return e_.type(); }

    simdjson::dom::element e_;
    bool* duplicates_;
    mutable bool checked_ = false;
    mutable simdjson::dom::object::iterator cursor_;
    mutable simdjson::dom::array::iterator next_;
    mutable std::size_t nextIndex_ = 0;
    mutable bool started_ = false;
};

}  // namespace ampgain::record::detail
