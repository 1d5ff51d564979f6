#ifndef CORVANE_ELEMENT_H
#define CORVANE_ELEMENT_H

#include "corvane/export.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "corvane/result.h"

namespace corvane {

// The attributes of one element, to hand to Database::create_element or update_element.
// Two independent maps ordered byte-wise by name: scalars and arrays. Setting a name replaces
// what that map held under it; nothing is checked here, the database operations judge names
// and values against the schema.
class CORVANE_EXPORT Element {
public:
    Element& set(const std::string& name, int64_t value);
    Element& set(const std::string& name, double value);
    Element& set(const std::string& name, const std::string& value);
    // A null pointer throws std::logic_error and leaves the element unchanged.
    Element& set(const std::string& name, const char* value);
    // An int literal would otherwise fit the integer and the double form equally well.
    Element& set(const std::string& name, int value) { return set(name, static_cast<int64_t>(value)); }
    Element& set_null(const std::string& name);

    Element& set(const std::string& name, const std::vector<int64_t>& values);
    Element& set(const std::string& name, const std::vector<double>& values);
    Element& set(const std::string& name, const std::vector<std::string>& values);
    Element& set(const std::string& name, std::initializer_list<int64_t> values);
    // A null pointer anywhere in the list throws std::logic_error and leaves the element unchanged.
    Element& set(const std::string& name, std::initializer_list<const char*> values);

    const std::map<std::string, Value>& scalars() const { return scalars_; }
    const std::map<std::string, std::vector<Value>>& arrays() const { return arrays_; }
    bool has_scalars() const { return !scalars_.empty(); }
    // An empty array counts as an array.
    bool has_arrays() const { return !arrays_.empty(); }

    void clear();

    // A readable multi-line rendering: doubles as "%f", strings between double quotes, unescaped.
    std::string to_string() const;

private:
    std::map<std::string, Value> scalars_;
    std::map<std::string, std::vector<Value>> arrays_;
};

}  // namespace corvane

#endif
