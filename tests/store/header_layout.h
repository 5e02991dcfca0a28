/* What the C side of the layout check reports; shared by C and C++. */
#ifndef VD_HEADER_LAYOUT_H
#define VD_HEADER_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vd_c_layout_s {
    size_t part_info_size;
    size_t nand_info_size;
    size_t erase_info_size;
    size_t sync_mode_size;
    size_t chunk_fd_offset;
    size_t nand_offset;
    size_t dev_offset;
    size_t length_offset;
    size_t bool_size;
    size_t span_size;
    size_t span_data_offset;
    size_t store_state_size;
    size_t store_sequence_offset;
    size_t copies_offset;
    size_t copy_state_size;
    size_t copy_offset_offset;
};

void vd_c_layout(struct vd_c_layout_s *layout);

#ifdef __cplusplus
}
#endif

#endif
