/* A C client of the store, called by the world test around it. */
#ifndef VD_CAPI_CLIENT_H
#define VD_CAPI_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the client's three fields: the name as a string literal, then the
 * flag and the count in one commit. 0, or the step that failed. */
int vd_c_client_set_fields(void);
/* 1 when the store reports itself healthy, 0 when degraded, -1 on failure. */
int vd_c_client_healthy(void);
const char *vd_c_client_version(void);

#ifdef __cplusplus
}
#endif

#endif
