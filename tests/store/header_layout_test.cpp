// The interface's records are plain C: a C client and the library agree on
// every size and offset.
#include "header_layout.h"

#include <vendordata.h>

#include <gtest/gtest.h>

#include <cstddef>

// Compares two compilations of the same public header: vd_c_layout() fills its struct with sizeof
// and offsetof values from a C translation unit, and the C++ compiler works out the same
// expressions here.
TEST(PublicHeader, SameLayoutInCAndCxx)
{
    // Zeroed first, so a size the C side left unset fails: sizeof is never 0 in C++.
    vd_c_layout_s c{};
    vd_c_layout(&c);
    EXPECT_EQ(c.part_info_size, sizeof(vd_part_info_s));
    EXPECT_EQ(c.nand_info_size, sizeof(vd_nand_info_s));
    EXPECT_EQ(c.erase_info_size, sizeof(vendor_data_erase_info));
    EXPECT_EQ(c.sync_mode_size, sizeof(vendor_data_sync_mode));
    // Equal sizes alone would not show a member that moved within its record.
    EXPECT_EQ(c.chunk_fd_offset, offsetof(vd_part_info_s, chunk_fd));
    EXPECT_EQ(c.nand_offset, offsetof(vd_part_info_s, nand));
    EXPECT_EQ(c.dev_offset, offsetof(vd_nand_info_s, dev));
    EXPECT_EQ(c.length_offset, offsetof(vendor_data_erase_info, length));
    // C and C++ each leave the size of bool to the implementation.
    EXPECT_EQ(c.bool_size, sizeof(bool));
    EXPECT_EQ(c.span_size, sizeof(vd_span));
    EXPECT_EQ(c.span_data_offset, offsetof(vd_span, data));
    EXPECT_EQ(c.store_state_size, sizeof(vd_store_state_s));
    EXPECT_EQ(c.store_sequence_offset, offsetof(vd_store_state_s, sequence));
    EXPECT_EQ(c.copies_offset, offsetof(vd_store_state_s, copies));
    EXPECT_EQ(c.copy_state_size, sizeof(vd_copy_state_s));
    EXPECT_EQ(c.copy_offset_offset, offsetof(vd_copy_state_s, offset));
}
