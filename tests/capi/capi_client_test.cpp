// The C client of capi_client.c against the store in the world: what it
// sets, a fresh process finds; what it asks, the store answers.
#include "capi_client.h"
#include "store_scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using vdstore::logged;

VDTEST_ENTRY(client_fields)
{
    unsigned char image[VD_IMAGE_SIZE];
    if (qk_vendor_data_read(image, 0, VD_IMAGE_SIZE) != 0)
        return 1;
    std::printf("FIELDS %c %.4s %.8s\n", image[0], reinterpret_cast<const char *>(image) + 8,
                reinterpret_cast<const char *>(image) + 32);
    return 0;
}

TEST(CClient, SetsFieldsAndAsksTheStore)
{
    vdstore::nand_pair_holding(vdstore::valid_image());
    int result = -2;
    vdtest::capture_stdout([&] { result = vd_c_client_set_fields(); });
    ASSERT_EQ(result, 0) << logged();
    EXPECT_EQ(vd_c_client_healthy(), 1) << logged();
    EXPECT_STREQ(vd_c_client_version(), qk_vendor_data_version(nullptr, nullptr, nullptr));

    const vdtest::ChildResult child = vdtest::run_entry("client_fields");
    ASSERT_TRUE(child.ok()) << child.describe();
    EXPECT_NE(child.out.find("FIELDS y 42"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find(" board-07\n"), std::string::npos) << child.out;
}

} // namespace
