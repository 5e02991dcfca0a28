// SPDX-License-Identifier: GPL-2.0
/*
 * vdnand: a test-only NAND chip kept on a block device, so that what it holds
 * outlives the guest: a power cut (the guest killed) leaves on the disk what
 * a chip would hold, and the next boot finds it there. It answers the MTD
 * interface as the kernel's NAND stack does: pages (or 512-byte subpages)
 * programmed by AND, each page written through to the disk before the next,
 * erase blocks of 64 pages set to 0xff, bad blocks answered and marked in the
 * first page's spare bytes, and reads of a page with an ECC step that does
 * not match its ECC bytes counted as failed in the ECC statistics (one a
 * step) and answered with -EBADMSG and the page's bytes.
 *
 * The disk holds one slot per page: the page's bytes, then 512 spare bytes
 * (byte 0: 0xff unless the block is bad; from byte 4 on, per 512-byte ECC
 * step, the CRC-32 of the bytes programmed, little-endian). A step whose data
 * and CRC bytes are all 0xff is erased. The chip is partitioned "vendordata" (1 MiB), "vd_restore" (1 MiB)
 * and "rest".
 *
 *   insmod vdnand.ko disk=/dev/vda writesize=2048 erase_order=0
 *
 * erase_order: 0 an erase block written at once, 1 page by page from its
 * first page, 2 page by page from its last.
 */
#include <linux/crc32.h>
#include <linux/fs.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/mutex.h>
#include <linux/sizes.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <asm/unaligned.h>

static char *disk = "/dev/vda";
static unsigned int writesize = 2048;
static unsigned int erase_order;
module_param(disk, charp, 0444);
module_param(writesize, uint, 0444);
module_param(erase_order, uint, 0444);
MODULE_PARM_DESC(disk, "the block device that keeps the chip");
MODULE_PARM_DESC(writesize, "the page size: 512 to 65536, a power of two");
MODULE_PARM_DESC(erase_order, "0: a block erased at once, 1: page by page upwards, 2: downwards");

#define VDNAND_SPARE 512
#define VDNAND_PAGES_PER_BLOCK 64
#define VDNAND_BAD_AT 0
#define VDNAND_ECC_AT 4
#define VDNAND_STEP 512

static struct {
	struct mtd_info mtd;
	struct file *file;
	struct mutex lock; /* one request at a time, over slot */
	u8 *slot;          /* one page with its spare bytes */
	u8 *erased_block;  /* an erase block of erased slots */
} chip;

static const struct mtd_partition vdnand_parts[] = {
	{ .name = "vendordata", .offset = 0, .size = SZ_1M },
	{ .name = "vd_restore", .offset = MTDPART_OFS_APPEND, .size = SZ_1M },
	{ .name = "rest", .offset = MTDPART_OFS_APPEND, .size = MTDPART_SIZ_FULL },
};

static size_t slot_size(void)
{
	return writesize + VDNAND_SPARE;
}

static int read_slot(u64 page)
{
	loff_t pos = page * slot_size();
	ssize_t got = kernel_read(chip.file, chip.slot, slot_size(), &pos);

	return got == slot_size() ? 0 : -EIO;
}

/* The disk was opened O_SYNC: the slots are on it when this returns. */
static int write_slots(u64 page, const u8 *slots, size_t count)
{
	loff_t pos = page * slot_size();
	ssize_t put = kernel_write(chip.file, slots, count * slot_size(), &pos);

	return put == count * slot_size() ? 0 : -EIO;
}

static u32 step_crc(const u8 *data)
{
	return crc32_le(~0U, data, VDNAND_STEP) ^ ~0U;
}

static u8 *step_ecc(unsigned int step)
{
	return chip.slot + writesize + VDNAND_ECC_AT + 4 * step;
}

/* The ECC steps of the slot just read that are neither erased nor match their ECC. */
static unsigned int failed_steps(void)
{
	unsigned int step, failed = 0;

	for (step = 0; step < writesize / VDNAND_STEP; step++) {
		const u8 *data = chip.slot + step * VDNAND_STEP;

		if (!memchr_inv(data, 0xff, VDNAND_STEP) && !memchr_inv(step_ecc(step), 0xff, 4))
			continue;
		if (get_unaligned_le32(step_ecc(step)) != step_crc(data))
			failed++;
	}
	return failed;
}

static u64 block_of(loff_t ofs)
{
	return div_u64(ofs, chip.mtd.erasesize);
}

static int vdnand_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	unsigned int failed = 0;
	int ret = 0;

	*retlen = 0;
	mutex_lock(&chip.lock);
	while (*retlen < len) {
		u32 in;
		u64 page = div_u64_rem(from + *retlen, writesize, &in);
		size_t part = min_t(size_t, len - *retlen, writesize - in);

		ret = read_slot(page);
		if (ret)
			break;
		failed += failed_steps();
		memcpy(buf + *retlen, chip.slot + in, part);
		*retlen += part;
	}
	mutex_unlock(&chip.lock);
	if (ret)
		return ret;
	if (failed) {
		mtd->ecc_stats.failed += failed;
		return -EBADMSG;
	}
	return 0;
}

/* Programs the LEN bytes at IN of PAGE, whole ECC steps: programming clears
 * bits only, and the ECC bytes are those of what was asked. */
static int program(u64 page, u32 in, const u8 *data, u32 len)
{
	u8 ecc[4];
	unsigned int i, step;
	int ret = read_slot(page);

	if (ret)
		return ret;
	for (i = 0; i < len; i++)
		chip.slot[in + i] &= data[i];
	for (step = in / VDNAND_STEP; step < (in + len) / VDNAND_STEP; step++) {
		put_unaligned_le32(step_crc(data + step * VDNAND_STEP - in), ecc);
		for (i = 0; i < sizeof(ecc); i++)
			step_ecc(step)[i] &= ecc[i];
	}
	return write_slots(page, chip.slot, 1);
}

static int vdnand_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	int ret = 0;

	*retlen = 0;
	if (to % VDNAND_STEP || len % VDNAND_STEP)
		return -EINVAL;
	mutex_lock(&chip.lock);
	while (*retlen < len && !ret) {
		u32 in;
		u64 page = div_u64_rem(to + *retlen, writesize, &in);
		u32 part = min_t(size_t, len - *retlen, writesize - in);

		ret = program(page, in, buf + *retlen, part);
		if (!ret)
			*retlen += part;
	}
	mutex_unlock(&chip.lock);
	return ret;
}

static int block_bad(u64 block)
{
	int ret = read_slot(block * VDNAND_PAGES_PER_BLOCK);

	return ret ? ret : chip.slot[writesize + VDNAND_BAD_AT] != 0xff;
}

static int erase_block(u64 block)
{
	u64 first = block * VDNAND_PAGES_PER_BLOCK;
	unsigned int i;
	int ret = 0;

	if (erase_order == 0)
		return write_slots(first, chip.erased_block, VDNAND_PAGES_PER_BLOCK);
	for (i = 0; i < VDNAND_PAGES_PER_BLOCK && !ret; i++) {
		u64 page = erase_order == 1 ? first + i : first + VDNAND_PAGES_PER_BLOCK - 1 - i;

		ret = write_slots(page, chip.erased_block, 1);
	}
	return ret;
}

static int vdnand_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	u64 block, end;
	int ret = 0;

	if (instr->addr % mtd->erasesize || instr->len % mtd->erasesize)
		return -EINVAL;
	block = block_of(instr->addr);
	end = block_of(instr->addr + instr->len);
	mutex_lock(&chip.lock);
	for (; block < end; block++) {
		ret = block_bad(block);
		if (ret > 0) {
			pr_debug("vdnand: attempt to erase a bad block at 0x%llx\n", block * mtd->erasesize);
			ret = -EIO;
		}
		if (!ret)
			ret = erase_block(block);
		if (ret) {
			instr->fail_addr = block * mtd->erasesize;
			break;
		}
	}
	mutex_unlock(&chip.lock);
	return ret;
}

static int vdnand_block_isbad(struct mtd_info *mtd, loff_t ofs)
{
	int ret;

	mutex_lock(&chip.lock);
	ret = block_bad(block_of(ofs));
	mutex_unlock(&chip.lock);
	return ret;
}

/* As the NAND stack does: the block is erased, then its marker programmed. */
static int vdnand_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	u64 block = block_of(ofs);
	int ret;

	mutex_lock(&chip.lock);
	erase_block(block);
	ret = read_slot(block * VDNAND_PAGES_PER_BLOCK);
	if (!ret) {
		chip.slot[writesize + VDNAND_BAD_AT] = 0;
		ret = write_slots(block * VDNAND_PAGES_PER_BLOCK, chip.slot, 1);
	}
	mutex_unlock(&chip.lock);
	return ret;
}

static void vdnand_free(void)
{
	kfree(chip.slot);
	vfree(chip.erased_block);
	if (!IS_ERR_OR_NULL(chip.file))
		filp_close(chip.file, NULL);
}

static int __init vdnand_init(void)
{
	struct mtd_info *mtd = &chip.mtd;
	u64 blocks;
	int ret;

	if (writesize < 512 || writesize > SZ_64K || !is_power_of_2(writesize))
		return -EINVAL;
	if (erase_order > 2)
		return -EINVAL;
	mutex_init(&chip.lock);
	chip.file = filp_open(disk, O_RDWR | O_SYNC | O_LARGEFILE, 0);
	if (IS_ERR(chip.file)) {
		pr_err("vdnand: cannot open %s\n", disk);
		return PTR_ERR(chip.file);
	}
	chip.slot = kmalloc(slot_size(), GFP_KERNEL);
	chip.erased_block = vmalloc(slot_size() * VDNAND_PAGES_PER_BLOCK);
	if (!chip.slot || !chip.erased_block) {
		vdnand_free();
		return -ENOMEM;
	}
	memset(chip.erased_block, 0xff, slot_size() * VDNAND_PAGES_PER_BLOCK);

	blocks = div_u64(i_size_read(chip.file->f_mapping->host), slot_size() * VDNAND_PAGES_PER_BLOCK);
	mtd->name = "vdnand";
	mtd->owner = THIS_MODULE;
	mtd->type = MTD_NANDFLASH;
	mtd->flags = MTD_CAP_NANDFLASH;
	mtd->writesize = writesize;
	mtd->subpage_sft = ilog2(writesize / VDNAND_STEP);
	mtd->writebufsize = writesize;
	mtd->erasesize = writesize * VDNAND_PAGES_PER_BLOCK;
	mtd->size = blocks * mtd->erasesize;
	mtd->oobsize = writesize / 32;
	mtd->oobavail = mtd->oobsize - 2;
	mtd->ecc_strength = 1;
	mtd->ecc_step_size = 512;
	mtd->_read = vdnand_read;
	mtd->_write = vdnand_write;
	mtd->_erase = vdnand_erase;
	mtd->_block_isbad = vdnand_block_isbad;
	mtd->_block_markbad = vdnand_block_markbad;
	if (mtd->size < 3 * SZ_1M) {
		pr_err("vdnand: %s holds %llu erase blocks, too few for the partitions\n", disk, blocks);
		vdnand_free();
		return -ENOSPC;
	}
	ret = mtd_device_register(mtd, vdnand_parts, ARRAY_SIZE(vdnand_parts));
	if (ret)
		vdnand_free();
	return ret;
}

static void __exit vdnand_exit(void)
{
	mtd_device_unregister(&chip.mtd);
	vdnand_free();
}

module_init(vdnand_init);
module_exit(vdnand_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("A test-only NAND chip kept on a block device");
