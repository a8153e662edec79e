/*
 * Starts wxWidgets before running every registered test, and exits with 2 if it fails to start.
 */
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer framework;
    if (!framework.IsOk())
        return 2;
    return RUN_ALL_TESTS();
}
