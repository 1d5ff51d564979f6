/*
 * Element gathers named attribute values in two maps: scalars, one Value per name, and arrays, a
 * list of Values per name. Each set call replaces whatever the name held before in that map and
 * returns the element, so calls can be chained. Typed vectors and initializer lists are turned
 * into Value lists, and C strings are checked for null before anything is stored. to_string
 * renders both maps, and clear empties both.
 */
#include "corvane/element.h"

#include <stdexcept>

namespace corvane {

namespace {

// Builds the string before anything is stored, so a refused pointer leaves the element as it was.
std::string string_from_pointer(const std::string& name, const char* text) {
    if (text == nullptr) {
        throw std::logic_error("Element::set: null C string given for attribute '" + name + "'");
    }
    return std::string(text);
}

// Builds one Value from each item. It works for any source with size() and range iteration,
// vectors and initializer lists alike.
template <typename T>
std::vector<Value> to_values(const T& source) {
    std::vector<Value> values;
    values.reserve(source.size());
    for (const auto& item : source) {
        values.emplace_back(item);
    }
    return values;
}

// Chooses by variant index: 0 is null, 1 an integer, 2 a double, and anything else a string shown
// in double quotes with no escaping. A double 1.5 comes out through std::to_string as 1.500000.
std::string render_value(const Value& value) {
    switch (value.index()) {
        case 0:
            return "null";
        case 1:
            return std::to_string(std::get<int64_t>(value));
        case 2:
            return std::to_string(std::get<double>(value));
        default:
            return "\"" + std::get<std::string>(value) + "\"";
    }
}

}  // namespace

Element& Element::set(const std::string& name, int64_t value) {
    scalars_[name] = value;
    return *this;
}

Element& Element::set(const std::string& name, double value) {
    scalars_[name] = value;
    return *this;
}

Element& Element::set(const std::string& name, const std::string& value) {
    scalars_[name] = value;
    return *this;
}

Element& Element::set(const std::string& name, const char* value) {
    std::string text = string_from_pointer(name, value);
    scalars_[name] = std::move(text);
    return *this;
}

// Stores nullptr, the alternative that render_value shows as null.
Element& Element::set_null(const std::string& name) {
    scalars_[name] = nullptr;
    return *this;
}

Element& Element::set(const std::string& name, const std::vector<int64_t>& values) {
    arrays_[name] = to_values(values);
    return *this;
}

Element& Element::set(const std::string& name, const std::vector<double>& values) {
    arrays_[name] = to_values(values);
    return *this;
}

Element& Element::set(const std::string& name, const std::vector<std::string>& values) {
    arrays_[name] = to_values(values);
    return *this;
}

Element& Element::set(const std::string& name, std::initializer_list<int64_t> values) {
    arrays_[name] = to_values(values);
    return *this;
}

// Each pointer is checked as it is converted. One null entry throws before arrays_ is assigned, so
// an array already held under the name stays as it was.
Element& Element::set(const std::string& name, std::initializer_list<const char*> values) {
    std::vector<Value> converted;
    converted.reserve(values.size());
    for (const char* text : values) {
        converted.emplace_back(string_from_pointer(name, text));
    }
    arrays_[name] = std::move(converted);
    return *this;
}

// Both maps are emptied; the element then has neither scalars nor arrays.
void Element::clear() {
    scalars_.clear();
    arrays_.clear();
}

std::string Element::to_string() const {
    std::string text = "Element {\n";
    if (!scalars_.empty()) {
        text += "  scalars:\n";
        for (const auto& [name, value] : scalars_) {
            text += "    " + name + ": " + render_value(value) + "\n";
        }
    }
    if (!arrays_.empty()) {
        text += "  arrays:\n";
        for (const auto& [name, values] : arrays_) {
            text += "    " + name + ": [";
            for (size_t i = 0; i < values.size(); ++i) {
                if (i > 0) {
                    text += ", ";
                }
                text += render_value(values[i]);
            }
            text += "]\n";
        }
    }
    text += "}";
    return text;
}

}  // namespace corvane
