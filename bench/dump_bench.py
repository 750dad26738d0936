"""Reference timings for the scan dump benchmark: Python's json on the same records."""
import json
import resource
import sys
import time


def generate(count):
    providers = ["AWS", "Azure", "GCP"]
    regions = ["eu-west-1", "westeurope", "europe-west1", "eu-central-1"]
    systems = ["Linux", "Windows"]
    return [
        {
            "Provider": providers[i % 3],
            "Instance": f"type-{i % 5000}.x{i % 7}",
            "vCPU": 1 << (i % 7),
            "MemoryGB": ((i % 64) + 1) * 0.5,
            "Region": regions[i % 4],
            "OS": systems[i % 2],
            "PricePerHourUSD": ((i * 7919) % 100000) / 10000.0 + 0.0001,
            "SourceFile": f"aws_live_{i % 17}.json",
        }
        for i in range(count)
    ]


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "write":
        count = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
        start = time.perf_counter()
        dump = {"provider": "all", "started_at": "2025-05-01T09:30:00+00:00",
                "completed_at": "2025-05-01T09:31:00.500000+00:00", "duration_seconds": 60.5,
                "workload_count": 0, "candidate_count": 0, "pricing_records": generate(count),
                "raw_workloads": [], "profiles": [], "candidate_sets": {}, "decision_packs": []}
        build = time.perf_counter() - start
        start = time.perf_counter()
        text = json.dumps(dump, indent=2)
        serialise = time.perf_counter() - start
        start = time.perf_counter()
        with open(path, "w") as handle:
            handle.write(text)
        write = time.perf_counter() - start
        print(f"python write: records={count} build={build:.3f}s serialise={serialise:.3f}s "
              f"write={write:.3f}s bytes={len(text)} peak_rss={peak_mb()}MB")
    else:
        start = time.perf_counter()
        with open(path) as handle:
            dump = json.loads(handle.read())
        read = time.perf_counter() - start
        print(f"python read: records={len(dump['pricing_records'])} read={read:.3f}s peak_rss={peak_mb()}MB")


if __name__ == "__main__":
    main()
