/* A client as an integrator writes it in C from the README: strict C99,
 * string literals const (-Wwrite-strings), warnings as errors. */
#include "vendordata.h"

#include <string.h>

#include "capi_client.h"

/* Byte positions and lengths in the image: the flag is byte 0, the count bytes 8 to 11, the name
   bytes 32 to 39. The test's client_fields entry reads the same positions as plain numbers, so
   both must change together. */
enum { POS_ENABLED = 0, POS_COUNT = 8, LEN_COUNT = 4, POS_NAME = 32, LEN_NAME = 8 };

int vd_c_client_set_fields(void)
{
    static const unsigned char enabled[] = {'y'};
    /* Padded with zeros to the whole field, so that a shorter count leaves no digit of a longer
       one behind. */
    static const unsigned char count[LEN_COUNT] = {'4', '2', 0, 0};
    const vd_span spans[] = {{POS_ENABLED, sizeof enabled, enabled}, {POS_COUNT, sizeof count, count}};
    if (qk_vendor_data_write_string("board-07", POS_NAME, LEN_NAME) != 0)
        return 1;
    if (qk_vendor_data_write_spans(spans, sizeof spans / sizeof spans[0]) != 0)
        return 2;
    return 0;
}

int vd_c_client_healthy(void)
{
    vd_store_state_s state;
    memset(&state, 0, sizeof state);
    /* Set before the call: a size smaller than the record is refused. */
    state.size = sizeof state;
    if (qk_vendor_data_get_state(&state) != 0)
        return -1;
    return state.degraded == 0 && state.copies[E_VD_VENDORADATA].state == VD_COPY_CURRENT &&
           state.copies[E_VD_VDRESTORE].state == VD_COPY_CURRENT;
}

const char *vd_c_client_version(void)
{
    return qk_vendor_data_version(NULL, NULL, NULL);
}
