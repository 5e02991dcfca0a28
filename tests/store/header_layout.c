/* The public header seen by a strict C99 compiler: it must compile, and the
 * records must have the same layout as the library (built as C++) gives them. */
#include "vendordata.h"

#include <stddef.h>

#include "header_layout.h"

void vd_c_layout(struct vd_c_layout_s *layout)
{
    layout->part_info_size = sizeof(vd_part_info_s);
    layout->nand_info_size = sizeof(vd_nand_info_s);
    layout->erase_info_size = sizeof(vendor_data_erase_info);
    layout->sync_mode_size = sizeof(vendor_data_sync_mode);
    layout->chunk_fd_offset = offsetof(vd_part_info_s, chunk_fd);
    layout->nand_offset = offsetof(vd_part_info_s, nand);
    layout->dev_offset = offsetof(vd_nand_info_s, dev);
    layout->length_offset = offsetof(vendor_data_erase_info, length);
    layout->bool_size = sizeof(bool);
    layout->span_size = sizeof(vd_span);
    layout->span_data_offset = offsetof(vd_span, data);
    layout->store_state_size = sizeof(vd_store_state_s);
    layout->store_sequence_offset = offsetof(vd_store_state_s, sequence);
    layout->copies_offset = offsetof(vd_store_state_s, copies);
    layout->copy_state_size = sizeof(vd_copy_state_s);
    layout->copy_offset_offset = offsetof(vd_copy_state_s, offset);
}
