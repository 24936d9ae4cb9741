/*
 * Checks that ws::with_filter_extension appends the filter's extension only when the name has
 * none: any existing extension in any case is kept, an empty extension adds nothing, a lone
 * leading dot counts as no extension, and a dot in a folder name is ignored.
 */
#include <window_shell/plugins/save_name.hpp>

#include <gtest/gtest.h>

namespace {

TEST(SaveName, TheFilterExtensionIsAddedOnlyToANameWithoutOne) {
    struct Case {
        const char* chosen;
        const char* extension;
        const char* written;
    };
    const Case cases[] = {
        {"/home/u/deck", "pptx", "/home/u/deck.pptx"},
        {"/home/u/deck.pptx", "pptx", "/home/u/deck.pptx"},
        {"/home/u/deck.PPTX", "pptx", "/home/u/deck.PPTX"},
        {"/home/u/my.deck", "pptx", "/home/u/my.deck"},
        {"/home/u/deck", "", "/home/u/deck"},
        {"/home/u/.deck", "pptx", "/home/u/.deck.pptx"},
        {"/home/u/my folder.d/deck", "pptx", "/home/u/my folder.d/deck.pptx"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::with_filter_extension(c.chosen, c.extension), c.written) << c.chosen;
}

} // namespace
