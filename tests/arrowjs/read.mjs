// Reads an Arrow IPC file with the reference JavaScript implementation and
// prints a canonical JSON description of it, so the C++ tests can compare
// what a real Arrow reader sees with what they wrote.
//
// Usage: node read.mjs <file.arrow>
import { readFileSync } from 'node:fs';
import { RecordBatchReader, Type } from 'apache-arrow';

const path = process.argv[2];
if (!path) {
  console.error('usage: node read.mjs <file.arrow>');
  process.exit(2);
}

const bytes = readFileSync(path);
const reader = RecordBatchReader.from(bytes);
reader.open();
if (!reader.isFile()) {
  console.error('not an Arrow IPC file (no footer/magic)');
  process.exit(1);
}

const sortedObject = (map) => {
  const out = {};
  for (const k of [...map.keys()].sort()) out[k] = map.get(k);
  return out;
};

const schema = reader.schema;
const columns = schema.fields.map(() => []);
let rows = 0;

const spell = (type, data, i, value) => {
  if (value === null || value === undefined) return null;
  switch (type.typeId) {
    case Type.Float:
      if (Number.isNaN(value)) return 'NaN';
      if (value === Infinity) return 'Inf';
      if (value === -Infinity) return '-Inf';
      if (Object.is(value, -0)) return '-0';
      return value;
    case Type.Int:
      return typeof value === 'bigint' ? value.toString() : value;
    case Type.Timestamp:
      // The raw 64-bit count, not the library's lossy millisecond number.
      return data.values[data.offset + i].toString();
    case Type.Binary:
      return { binary: Buffer.from(value).toString('utf8') };
    default:
      return value;
  }
};

for (const batch of reader) {
  rows += batch.numRows;
  schema.fields.forEach((field, f) => {
    const data = batch.data.children[f];
    const vector = batch.getChildAt(f);
    for (let i = 0; i < batch.numRows; i++) {
      const valid = vector.isValid(i);
      columns[f].push(valid ? spell(field.type, data, i, vector.get(i)) : null);
    }
  });
}

const out = {
  metadata: sortedObject(schema.metadata),
  fields: schema.fields.map((f) => ({
    name: f.name,
    type: String(f.type),
    nullable: f.nullable,
    metadata: sortedObject(f.metadata),
  })),
  // Record batches listed in the footer, not those the iterator synthesises.
  batches: reader.numRecordBatches,
  rows,
  columns,
};
process.stdout.write(JSON.stringify(out) + '\n');
