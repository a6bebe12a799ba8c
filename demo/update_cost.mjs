// What one update cost, told from the release server's side: reads the signed manifest of the
// build (builds/VERSION/server.json in the store) and the nginx access log from a given line
// on, and prints which of the build's files came as a patch, as a compressed or a whole blob,
// and how many the launcher copied from the build it already had.
// Usage: node update_cost.mjs MANIFEST ACCESS_LOG FIRST_LINE
import { readFileSync } from 'node:fs';

const [manifestFile, accessLog, firstLine] = process.argv.slice(2);
const document = readFileSync(manifestFile, 'utf8');
const manifest = JSON.parse(document.slice(document.indexOf('\n') + 1));
const bySha = new Map(manifest.files.map((file) => [file.sha256, file]));

const fetched = new Map(); // path -> { how, bytes }
let fetchedBytes = 0;
const lines = readFileSync(accessLog, 'utf8').split('\n').slice(Number(firstLine));
for (const line of lines) {
    // combined format: ... "GET /blobs/NAME HTTP/1.1" STATUS BYTES ...
    const match = line.match(/"GET \/blobs\/([0-9a-f]{64})(\.zst|\.from-[0-9a-f]{64}\.zst)? [^"]*" (\d{3}) (\d+)/);
    if (!match || match[3] !== '200') continue;
    const file = bySha.get(match[1]);
    if (!file) continue;
    const how = match[2] === undefined ? 'whole' : match[2] === '.zst' ? 'compressed' : 'patch';
    const bytes = Number(match[4]);
    fetched.set(file.path, { how, bytes });
    fetchedBytes += bytes;
}

const buildBytes = manifest.files.reduce((sum, file) => sum + file.size, 0);
const size = (bytes) =>
    bytes >= 1 << 20 ? `${(bytes / (1 << 20)).toFixed(1)} MiB`
    : bytes >= 1 << 10 ? `${(bytes / (1 << 10)).toFixed(1)} KiB`
    : `${bytes} B`;
for (const [path, { how, bytes }] of fetched) {
    const file = manifest.files.find((entry) => entry.path === path);
    console.log(`${path}: ${how === 'patch' ? 'a patch' : `the ${how} blob`} of ${size(bytes)} for a file of ${size(file.size)}`);
}
const copied = manifest.files.length - fetched.size;
console.log(`${manifest.version}: fetched ${size(fetchedBytes)} (${fetchedBytes} bytes) for a build of ${size(buildBytes)} (${buildBytes} bytes); ${copied} of ${manifest.files.length} files copied unchanged`);
