// A small stand-in for the Tellur Server, shipped in the demo's sample build. It shows what
// the launcher hands to the server (its arguments and environment), reads "quit" from the
// console, and asks for a restart (exit code 75) once the launcher has prepared an update,
// as the real server does when no players are connected.
import { existsSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const version = JSON.parse(readFileSync(new URL('../../version.json', import.meta.url))).version;
const updateFlag = process.env.TELLUR_UPDATE_FLAG;
const say = (text) => console.log(`[Sample server ${version}] ${text}`);

say(`started with ${process.argv.slice(2).join(' ')}`);
say(`state folder: ${process.env.TELLUR_STATE}`);
say('no players connected; type quit to stop');

const restartWhenUpdateIsReady = setInterval(() => {
    if (updateFlag && existsSync(updateFlag)) {
        say(`update ${readFileSync(updateFlag, 'utf8')} is ready; restarting`);
        process.exit(75);
    }
}, 1000);

const console_ = createInterface({ input: process.stdin });
console_.on('line', (line) => {
    if (line.trim() === 'quit') {
        say('stopping');
        process.exit(0);
    }
});

const stopAfter = Number(process.env.TELLUR_DEMO_STOP_AFTER || 0);
if (stopAfter > 0) setTimeout(() => { say('demo time is up; stopping'); process.exit(0); }, stopAfter * 1000);
