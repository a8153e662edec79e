// The plugin table on its own: which plugins take a read request, and the
// worker call reserved for each, which keeps its library loaded.
#include "workers/plugin_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int Read(void*, void*) { return 0; }

// Stands for a loaded library; the table only asks whether there is one.
char library;
wxDynamicLibrary* const kLoaded = reinterpret_cast<wxDynamicLibrary*>(&library);

struct Row {
    const char* fileName;
    bool loaded;
    bool acceptsRead;
    bool exportsRead;
    int category;
    uint64_t mask;
};

// reader1 takes the request form of EVENT_ID_XML in category 1, reader2
// everything there, wrongform the queued form; the others each lack one
// thing a reader needs.
const Row kRows[] = {
    {"reader1.so", true, true, true, 1, 0x800010},
    {"reader2.so", true, true, true, 1, ~0ULL},
    {"wrongform.so", true, true, true, 1, 0x2000010},
    {"other-category.so", true, true, true, 2, ~0ULL},
    {"no-read.so", true, false, true, 1, ~0ULL},
    {"no-read-entry.so", true, true, false, 1, ~0ULL},
    {"not-loaded.so", false, true, true, 1, ~0ULL},
};

class PluginTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const Row& row : kRows) {
            PLUGININFO plugin;
            plugin.fileName = row.fileName;
            plugin.library = row.loaded ? kLoaded : nullptr;
            plugin.info.acceptsRead = row.acceptsRead;
            plugin.Read = row.exportsRead ? &Read : nullptr;
            plugin.info.eventMasks[row.category] = row.mask;
            plugin.calls = std::make_shared<WorkerCalls>(allCalls);
            table.Add(std::move(plugin));
        }
    }

    std::set<std::string> Readers(uint64_t flags, uint64_t folded)
    {
        std::set<std::string> names;
        for (const WorkerCall& call : table.Readers(flags, folded)) {
            names.insert(call.fileName);
            EXPECT_EQ(&Read, call.entry) << call.fileName;
            EXPECT_EQ(1, call.calls->Running()) << call.fileName << ": its call is reserved";
            call.calls->Release();
        }
        return names;
    }

    PLUGININFO& Record(const std::string& fileName)
    {
        for (auto& plugin : table.Records()) {
            if (plugin.fileName == fileName)
                return plugin;
        }
        throw std::out_of_range(fileName);
    }

    std::atomic<int> allCalls{0};
    PluginTable table;
};

TEST_F(PluginTableTest, ReadersAreTheLoadedReadingPluginsSubscribedInAFlaggedCategory)
{
    using Names = std::set<std::string>;
    const struct {
        const char* what;
        uint64_t flags;
        uint64_t folded;
        Names readers;
    } cases[] = {
        {"request form", EVF_CATEGORY_1, 0x800010, {"reader1.so", "reader2.so"}},
        {"queued form", EVF_CATEGORY_1, 0x2000010, {"reader2.so", "wrongform.so"}},
        {"only the category bits count", EVF_CATEGORY_1 | EVF_BROADCAST | EVF_CONTROL, 0x800010,
         {"reader1.so", "reader2.so"}},
        {"either flagged category", EVF_CATEGORY_1 | EVF_CATEGORY_2, 0x800010,
         {"reader1.so", "reader2.so", "other-category.so"}},
        {"no category", EVF_BROADCAST | EVF_CONTROL, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.readers, Readers(c.flags, c.folded)) << c.what;
        EXPECT_EQ(0, allCalls.load()) << c.what << ": every reservation given back";
    }
}

// From its close on, a plugin takes no new call: it is neither chosen nor
// reserved, while the others still are.
TEST_F(PluginTableTest, AClosedPluginIsNeitherChosenNorReserved)
{
    table.MarkClosed(Record("reader1.so"));
    const std::vector<WorkerCall> readers = table.Readers(EVF_CATEGORY_1, 0x800010);
    ASSERT_EQ(1u, readers.size());
    EXPECT_EQ("reader2.so", readers[0].fileName);
    EXPECT_EQ(0, Record("reader1.so").calls->Running());
    EXPECT_EQ(1, allCalls.load());
    readers[0].calls->Release();
    EXPECT_EQ(0, allCalls.load());
}

}  // namespace
