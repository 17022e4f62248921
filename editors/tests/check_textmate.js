// Tokenizes sample.hdf as VS Code does (vscode-textmate over
// vscode-oniguruma), with the grammar that the VS Code extension's manifest
// names, and compares the innermost scope at each place of positions.tsv
// with the scope the table expects. Checks the manifest too: the grammar it
// names is the shared one in editors/textmate, and its language
// configuration has '#' line comments and the format's bracket pairs.
// Usage: node check_textmate.js EDITORS_DIR NPM_DIR (NPM_DIR holds
// node_modules, as check_textmate.sh installs it).
'use strict';
const fs = require('fs');
const path = require('path');
const {createRequire} = require('module');

const [editors, npmDir] = process.argv.slice(2);
const npmRequire = createRequire(path.join(path.resolve(npmDir), 'package.json'));
const vsctm = npmRequire('vscode-textmate');
const oniguruma = npmRequire('vscode-oniguruma');

const failures = [];
function expect(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// The extension: the language, its configuration and its grammar.
const extension = path.join(editors, 'vscode');
const manifest = readJson(path.join(extension, 'package.json'));
const contributes = manifest.contributes || {};
const language = (contributes.languages || []).find((l) => l.id === 'hdf');
const entry = (contributes.grammars || []).find((g) => g.language === 'hdf');
if (!language || !entry) {
  console.error('editors/vscode/package.json contributes no language and grammar "hdf"');
  process.exit(1);
}
expect((language.extensions || []).includes('.hdf'), 'the language does not claim *.hdf');
const config = readJson(path.resolve(extension, language.configuration));
expect(config.comments && config.comments.lineComment === '#',
       'the language configuration has no "#" line comment');
const pairs = (config.brackets || []).map((p) => p.join(''));
expect(pairs.includes('{}') && pairs.includes('[]'),
       `the language configuration's brackets are ${JSON.stringify(config.brackets)}`);
const grammarPath = path.resolve(extension, entry.path);
// VS Code warns of a grammar outside the extension's folder.
expect(!path.relative(extension, grammarPath).startsWith('..'),
       `the grammar ${entry.path} lies outside editors/vscode`);
const shared = path.join(editors, 'textmate', 'hdf.tmLanguage.json');
expect(fs.realpathSync(grammarPath) === fs.realpathSync(shared),
       `the grammar ${entry.path} is not editors/textmate/hdf.tmLanguage.json`);
const grammarText = fs.readFileSync(grammarPath, 'utf8');
expect(JSON.parse(grammarText).scopeName === entry.scopeName,
       `the grammar's scopeName is not ${entry.scopeName}`);

// The table: line, text at the place, vim group, TextMate scope.
const tests = path.join(editors, 'tests');
const rows = fs.readFileSync(path.join(tests, 'positions.tsv'), 'utf8')
  .split('\n')
  .filter((row) => row.trim() !== '' && !row.startsWith('#'))
  .map((row) => {
    const [line, at, , scope] = row.split('\t');
    return {line: Number(line), at, scope};
  });
const sample = fs.readFileSync(path.join(tests, 'sample.hdf'), 'utf8');
// Vim counts bytes and vscode-textmate UTF-16 units: the same in ASCII.
expect(/^[\x00-\x7f]*$/.test(sample), 'sample.hdf is not ASCII');
const lines = sample.replace(/\n$/, '').split('\n');

async function main() {
  const wasm = fs.readFileSync(npmRequire.resolve('vscode-oniguruma/release/onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (text) => new oniguruma.OnigString(text),
    }),
    loadGrammar: async (scope) =>
      scope === entry.scopeName ? vsctm.parseRawGrammar(grammarText, grammarPath) : null,
  });
  const grammar = await registry.loadGrammar(entry.scopeName);
  let stack = vsctm.INITIAL;
  const tokens = lines.map((text) => {
    const result = grammar.tokenizeLine(text, stack);
    stack = result.ruleStack;
    return result.tokens;
  });
  for (const {line, at, scope} of rows) {
    const where = `${line}\t${at}`;
    const col = line >= 1 && line <= lines.length ? lines[line - 1].indexOf(at) : -1;
    if (!expect(col >= 0, `${where}\t(not on that line)`))
      continue;
    const token = tokens[line - 1].find((t) => t.startIndex <= col && col < t.endIndex);
    const scopes = token ? token.scopes : [];
    const got = scopes.length ? scopes[scopes.length - 1] : '(no token)';
    expect(got === scope, `${where}\twant ${scope}\tgot ${scopes.join(' ')}`);
  }
  if (failures.length) {
    console.error(failures.join('\n'));
    console.error(`textmate: ${failures.length} of the checks failed`);
    process.exit(1);
  }
  console.log(`textmate: ${rows.length} places of sample.hdf as expected`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
