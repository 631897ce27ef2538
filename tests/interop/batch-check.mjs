// Runs many feather-check reads and writes in one Node process, so that the
// Arrow implementations load once instead of once per file.
//
//   node batch-check.mjs JOBS.json
//
// JOBS.json is a list of
//   {"op": "read", "file": F, "report": R}        report JSON written to R
//   {"op": "write", "desc": D, "out": F, "compression": "lz4"|"uncompressed",
//    "batchRows": N, "noBatches": bool}            written with polars (or apache-arrow)
// Exit status 0 when every job succeeded; otherwise 1, one line per failure.
import fs from 'node:fs';
import { checkFile, parseDescription, toJson, verifyWritten, writeFile } from './feather-check.mjs';

const jobs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let failures = 0;
const fail = (job, why) => {
  failures++;
  process.stderr.write(`batch-check: ${job.op} ${job.file ?? job.out}: ${why}\n`);
};

for (const job of jobs) {
  try {
    if (job.op === 'read') {
      const report = checkFile(fs.readFileSync(job.file), { rows: 'all' });
      fs.writeFileSync(job.report, `${toJson(report)}\n`);
      if (!report.ok) fail(job, report.errors.join('; '));
    } else if (job.op === 'write') {
      const columns = parseDescription(JSON.parse(fs.readFileSync(job.desc, 'utf8')));
      const compression = job.compression ?? 'lz4';
      writeFile(columns, job.out, { compression, batchRows: job.batchRows ?? 0, noBatches: job.noBatches ?? false });
      const report = checkFile(fs.readFileSync(job.out), { rows: 'all' });
      const problems = verifyWritten(columns, report, compression);
      if (problems.length) fail(job, problems.join('; '));
    } else {
      fail(job, 'unknown op');
    }
  } catch (e) {
    fail(job, String(e.message).split('\n')[0]);
  }
}
process.exitCode = failures ? 1 : 0;
