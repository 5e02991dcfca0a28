/* The raw-I/O floor of the store's start-up (raw_start_up.c). */
#ifndef RAW_START_UP_H
#define RAW_START_UP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up's requests made directly; 0 when both copies carry the marker. */
int raw_start_up(void);

/* The driver's count of reads on fd that ECC could not correct (all ones
 * when it cannot tell): a read is sound when the count did not move. */
unsigned raw_ecc_failed(int fd);

/* Whether the kernel command line that raw_start_up read names reserved memory. */
int raw_cmdline_names_reserved_memory(void);

#ifdef __cplusplus
}
#endif

#endif
