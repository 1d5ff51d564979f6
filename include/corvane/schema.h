#ifndef CORVANE_SCHEMA_H
#define CORVANE_SCHEMA_H

namespace corvane {

// The in-memory model of a study database's tables, loaded from the catalogue.
class Schema {
public:
    Schema() = default;
};

}  // namespace corvane

#endif
