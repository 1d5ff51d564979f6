// A tiny host program: CI builds it by hand through pkg-config against the installed package, and
// as part of a project that adds corvane with add_subdirectory.
#include <corvane/database.h>
#include <corvane/expression.h>

#include <cstdint>
#include <iostream>
#include <vector>

#ifdef CORVANE_CONSUMER_AFTER_CXX20
// The package leaves the language standard to its user: a later one asked for stays.
static_assert(__cplusplus > 202002L, "the consumer's language standard was lowered");
#endif

namespace {

// A node of the host's own: it needs the base class's typeinfo and vtable from the library.
class Nothing final : public corvane::ExpressionNode {
public:
    const corvane::BinaryMetadata& metadata() const override { return metadata_; }
    void compute_row(const std::vector<int64_t>&, std::vector<double>& row) const override { row.clear(); }
    void collect_input_files(std::vector<corvane::BinaryFile*>&) const override {}

private:
    corvane::BinaryMetadata metadata_;
};

}  // namespace

int main() {
    corvane::Database db(":memory:", {.read_only = false, .console_level = corvane::LogLevel::OFF});
    db.execute("CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT)");
    db.execute("INSERT INTO Plant (label) VALUES (?)", {std::string("North")});
    const Nothing node;
    std::vector<corvane::BinaryFile*> files;
    node.collect_input_files(files);
    std::cout << "corvane consumer: " << db.query_integer("SELECT count(*) FROM Plant").value_or(-1) << " plant\n";
    return 0;
}
