#!/usr/bin/env python3
"""Reads a metrics page with the Prometheus client's own parser and prints one
sample a line, labels sorted: name{k="v",...} value. A page the parser refuses
makes it exit non-zero."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as page:
        text = page.read()
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            series = f"{sample.name}{{{labels}}}" if labels else sample.name
            print(f"{series} {sample.value!r}")


if __name__ == "__main__":
    main()
