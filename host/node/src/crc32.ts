import * as zlib from 'node:zlib';

type Crc32 = (data: Uint8Array, value?: number) => number;

let table: Uint32Array | undefined;

function tableCrc32(data: Uint8Array, value = 0): number {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
  }
  let c = (value ^ 0xffffffff) >>> 0;
  for (let i = 0; i < data.length; i++) c = table[(c ^ data[i]!) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// zlib's is native (Node 20.15 and later); older Node gets the table.
const native = (zlib as unknown as { crc32?: Crc32 }).crc32;

/** The standard CRC-32 (zlib, PNG), continued from `value` when given. */
export const crc32: Crc32 = native ? (data, value = 0) => native(data, value) >>> 0 : tableCrc32;

/** The table form, exported so that tests can hold it against zlib's. */
export const crc32Table: Crc32 = tableCrc32;
