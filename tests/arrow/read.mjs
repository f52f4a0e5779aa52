// Independent reader for the plugin's Arrow IPC files, built on the Apache
// Arrow JavaScript implementation. Reads one file (a path, or "-" for
// standard input) and prints what it holds as one JSON document:
//   format, metadataVersion, recordBatches, numRows,
//   schema: { metadata: [[key, value], ...] in stored order,
//             fields: [{ name, type, nullable, metadata }] },
//   columns: [{ nullCount, values: [...] }]
// Values are printed so that nothing is lost: 64-bit integers and timestamps
// (nanoseconds) as decimal strings, NaN and infinities as "NaN", "Infinity"
// and "-Infinity", binary values as their UTF-8 text.
import { readFileSync } from 'node:fs';
import { RecordBatchReader, Type, TimeUnit, Precision } from 'apache-arrow';

function typeName(type) {
  switch (type.typeId) {
    case Type.Int:
      return `${type.isSigned ? 'Int' : 'Uint'}${type.bitWidth}`;
    case Type.Float:
      return { [Precision.HALF]: 'Float16', [Precision.SINGLE]: 'Float32', [Precision.DOUBLE]: 'Float64' }[type.precision];
    case Type.Utf8:
      return 'Utf8';
    case Type.Binary:
      return 'Binary';
    case Type.Bool:
      return 'Bool';
    case Type.Timestamp:
      return `Timestamp[${TimeUnit[type.unit]}${type.timezone ? ',' + type.timezone : ''}]`;
    default:
      return `other:${String(type)}`;
  }
}

const decoder = new TextDecoder('utf-8', { fatal: true });

function floatValue(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'Infinity';
  if (v === -Infinity) return '-Infinity';
  return v;
}

// Reads row `i` of one chunk straight from its buffers, so that the reader's
// own conversions (timestamps to milliseconds, for one) cannot hide a fault.
function chunkValue(data, i) {
  if (!data.getValid(i)) return null;
  const type = data.type;
  const at = data.offset + i;
  switch (type.typeId) {
    case Type.Int:
      if (type.bitWidth === 64) return data.values[at].toString();
      return data.values[at];
    case Type.Float:
      return floatValue(data.values[at]);
    case Type.Bool:
      return ((data.values[at >> 3] >> (at & 7)) & 1) === 1;
    case Type.Timestamp:
      return data.values[at].toString();
    case Type.Utf8:
    case Type.Binary: {
      const begin = data.valueOffsets[at];
      const end = data.valueOffsets[at + 1];
      return decoder.decode(data.values.subarray(begin, end));
    }
    default:
      throw new Error(`unexpected column type ${String(type)}`);
  }
}

// Arrow's own readers trust the offsets; check them, null rows included:
// they start at 0, never decrease and stay inside the data buffer.
function checkOffsets(data, column) {
  const t = data.type.typeId;
  if ((t !== Type.Utf8 && t !== Type.Binary) || data.length === 0) return;
  const offs = data.valueOffsets;
  if (offs[data.offset] !== 0) throw new Error(`column ${column}: first offset is ${offs[data.offset]}`);
  for (let i = 0; i < data.length; i++) {
    const a = offs[data.offset + i];
    const b = offs[data.offset + i + 1];
    if (b < a || b > data.values.length) {
      throw new Error(`column ${column}: bad offsets ${a}..${b} at row ${i} (data ${data.values.length} bytes)`);
    }
  }
}

function main() {
  const path = process.argv[2];
  if (!path) {
    process.stderr.write('usage: node read.mjs <file.arrow | ->\n');
    process.exit(2);
  }
  const bytes = readFileSync(path === '-' ? 0 : path);
  const reader = RecordBatchReader.from(bytes).open();
  // Read what the footer and schema say before iterating, which closes the reader.
  const schema = reader.schema;
  const isFile = reader.isFile();
  const out = {
    format: isFile ? 'file' : 'stream',
    metadataVersion: schema.metadataVersion,
    recordBatches: isFile ? reader.numRecordBatches : null,
    numRows: 0,
    schema: null,
    columns: [],
  };
  const batches = [...reader];
  if (!isFile) out.recordBatches = batches.length;
  out.schema = {
    metadata: [...schema.metadata.entries()],
    fields: schema.fields.map((f) => ({
      name: f.name,
      type: typeName(f.type),
      nullable: f.nullable,
      metadata: [...f.metadata.entries()],
    })),
  };
  out.columns = schema.fields.map(() => ({ nullCount: 0, values: [] }));
  for (const batch of batches) {
    out.numRows += batch.numRows;
    schema.fields.forEach((_, c) => {
      const data = batch.data.children[c];
      checkOffsets(data, c);
      out.columns[c].nullCount += data.nullCount;
      for (let i = 0; i < data.length; i++) out.columns[c].values.push(chunkValue(data, i));
    });
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

try {
  main();
} catch (err) {
  process.stderr.write(`read.mjs: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
}
