/*
 * Checks the Lua database read calls against a three-plant fixture by evaluating each call and
 * comparing the printed Lua value with an expected string. Bulk reads cover every element, by-id
 * reads cover one element, and query calls run SQL with optional bound parameters; each loop tags
 * a failure with its call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lua_fixture.h"

namespace corvane {
namespace {

class DatabaseReadsTest : public test::LuaTest {
protected:
    // Three plants: the second has null scalars and no vector or set rows.
    void SetUp() override {
        db->create_element("Plant", Element()
                                        .set("label", "A")
                                        .set("capacity", 10)
                                        .set("efficiency", 0.5)
                                        .set("note", "first")
                                        .set("date_built", "2024-01-02T03:04:05")
                                        .set("costs", std::vector<double>{1.5, 2.5})
                                        .set("step", std::vector<int64_t>{1, 2})
                                        .set("phase", std::vector<std::string>{"x", "y"})
                                        .set("tag", std::vector<std::string>{"red"}));
        db->create_element("Plant", Element().set("label", "B"));
        db->create_element("Plant", Element()
                                        .set("label", "C")
                                        .set("capacity", 30)
                                        .set("costs", std::vector<double>{3.0})
                                        .set("tag", std::vector<std::string>{"blue", "green"}));
    }
};

TEST_F(DatabaseReadsTest, ReadsOfEveryElement) {
    // Integer reads keep positions: B's null capacity leaves a hole, so keys 1 and 3 print
    // explicitly. Efficiency reads 0.5 for all three plants though only A sets it. A wrong-type
    // scalar read gives an empty table, a wrong-type set read gives one empty table per element
    // holding tag rows, and vector reads skip elements without rows.
    const std::pair<const char*, const char*> cases[] = {
        {"db:read_element_ids('Plant')", "{1,2,3}"},
        {"db:read_scalar_integers('Plant', 'capacity')", "{[1]=10,[3]=30}"},
        {"db:read_scalar_floats('Plant', 'efficiency')", "{0.5,0.5,0.5}"},
        {"db:read_scalar_strings('Plant', 'note')", "{\"first\"}"},
        {"db:read_scalar_strings('Plant', 'note')[3]", "nil"},
        {"db:read_scalar_strings('Plant', 'capacity')", "{}"},
        {"db:read_vector_floats('Plant', 'costs')", "{{1.5,2.5},{3.0}}"},
        {"db:read_vector_integers('Plant', 'step')", "{{1,2}}"},
        {"db:read_vector_strings('Plant', 'phase')", "{{\"x\",\"y\"}}"},
        {"db:read_set_strings('Plant', 'tag')", "{{\"red\"},{\"blue\",\"green\"}}"},
        {"db:read_set_integers('Plant', 'tag')", "{{},{}}"},
        {"db:read_set_floats('Plant', 'tag')", "{{},{}}"},
    };
    for (const auto& [call, shown] : cases) {
        EXPECT_EQ(eval(call), shown) << call;
    }
}

TEST_F(DatabaseReadsTest, ReadsOfOneElement) {
    // Null scalars such as B's capacity are left out of by-id tables, and read_element_by_id
    // merges scalars, vectors and sets, listing C's unset step and phase as empty tables.
    const std::pair<const char*, const char*> cases[] = {
        {"db:read_scalars_by_id('Plant', 1)",
         "{capacity=10,date_built=\"2024-01-02T03:04:05\",efficiency=0.5,id=1,label=\"A\",note=\"first\"}"},
        {"db:read_scalars_by_id('Plant', 2)", "{efficiency=0.5,id=2,label=\"B\"}"},
        {"db:read_vectors_by_id('Plant', 1)", "{costs={1.5,2.5},phase={\"x\",\"y\"},step={1,2}}"},
        {"db:read_sets_by_id('Plant', 3)", "{tag={\"blue\",\"green\"}}"},
        {"db:read_element_by_id('Plant', 3)",
         "{capacity=30,costs={3.0},efficiency=0.5,id=3,label=\"C\",phase={},step={},tag={\"blue\",\"green\"}}"},
        // No existence check: scalars absent, every array empty.
        {"db:read_element_by_id('Plant', 99)", "{costs={},phase={},step={},tag={}}"},
    };
    for (const auto& [call, shown] : cases) {
        EXPECT_EQ(eval(call), shown) << call;
    }
    // An unknown collection is reported from the scalar attribute listing, the first lookup to
    // fail.
    EXPECT_EQ(caught("db:read_element_by_id('Nothing', 1)"), "Cannot list_scalar_attributes: collection not found: Nothing");
}

TEST_F(DatabaseReadsTest, Queries) {
    // Typed queries never convert: no row, a float for query_integer and an integer for
    // query_float all give nil. A nil parameter binds as NULL, so coalesce yields 0 and the sum is
    // 4.
    const std::pair<const char*, const char*> cases[] = {
        {"db:query_integer('SELECT capacity FROM Plant WHERE id = 99')", "nil"},
        {"db:query_integer('SELECT 2.5')", "nil"},
        {"db:query_float('SELECT 1')", "nil"},
        {"db:query_float('SELECT 1.0')", "1.0"},
        {"db:query_string('SELECT label FROM Plant WHERE capacity = ?', {30})", "\"C\""},
        {"db:query_integer('SELECT coalesce(?, 0) + ?', {nil, 4})", "4"},
    };
    for (const auto& [call, shown] : cases) {
        EXPECT_EQ(eval(call), shown) << call;
    }
}

}  // namespace
}  // namespace corvane
