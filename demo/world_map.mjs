// The sample build's one large file: a 4 MiB world map of fixed bytes, and the small edit a
// newer build makes to it, so that the update travels as a patch.
// Usage: node world_map.mjs create FILE | node world_map.mjs edit FILE VERSION
import { openSync, writeFileSync, writeSync, closeSync } from 'node:fs';

const [mode, file, version] = process.argv.slice(2);
if (mode === 'create') {
    const map = Buffer.alloc(4 << 20);
    let state = 2463534242;
    for (let i = 0; i < map.length; i++) {
        // xorshift32: the same bytes on every machine, and nothing a compressor can shrink
        state ^= state << 13;
        state ^= state >>> 17;
        state ^= state << 5;
        state >>>= 0;
        map[i] = state & 0xff;
    }
    writeFileSync(file, map);
} else if (mode === 'edit' && version) {
    // A few hundred bytes in the middle of the map change; the rest stays as it was.
    const fd = openSync(file, 'r+');
    writeSync(fd, Buffer.from(`Region edited for ${version}. `.repeat(16)), 0, undefined, 2 << 20);
    closeSync(fd);
} else {
    console.error('usage: node world_map.mjs create FILE | node world_map.mjs edit FILE VERSION');
    process.exit(2);
}
