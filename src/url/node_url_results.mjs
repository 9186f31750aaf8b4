// Writes what Node's WHATWG `URL` makes of every input of the list, for the test that compares our
// parser with it member by member. Usage: node node_url_results.mjs <inputs.txt> <results.json>
// Each input line is one JSON string; empty lines and lines starting with "#" are skipped.
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { domainToUnicode } from 'node:url';

const [inputsPath, resultsPath] = process.argv.slice(2);
if (!inputsPath || !resultsPath) {
  console.error('usage: node node_url_results.mjs <inputs.txt> <results.json>');
  process.exit(2);
}

// The members of one parse, or nothing when Node refuses the text.
function membersOf(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return {
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    origin: url.origin,
    unicodeHostname: domainToUnicode(url.hostname),
  };
}

const results = [];
for (const line of readFileSync(inputsPath, 'utf8').split('\n')) {
  if (line === '' || line.startsWith('#')) continue;
  const input = JSON.parse(line);
  const entry = { input, ok: false };
  const members = membersOf(input);
  if (members) Object.assign(entry, { ok: true }, members);
  // The page normaliser trims Unicode white space before it parses; what Node makes of the
  // trimmed text is what it is compared with then.
  const trimmed = input.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  if (trimmed !== input) {
    const trimmedMembers = membersOf(trimmed);
    entry.trimmed = trimmedMembers ? { ok: true, ...trimmedMembers } : { ok: false };
  }
  results.push(entry);
}

// Written under another name and renamed, so a reader never sees half a file.
const temporary = `${resultsPath}.${process.pid}.tmp`;
writeFileSync(temporary, JSON.stringify({ node: process.version, results }, null, 1));
renameSync(temporary, resultsPath);
