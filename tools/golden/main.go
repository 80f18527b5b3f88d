// Command golden writes the expected outputs that the base package's tests
// compare against: quoting, durations, RFC 3339 times, Base64 and
// tab-aligned tables, produced once with the Go standard library.
//
// Usage (from the repository root): go run tools/golden/main.go src/base/testdata
//
// Files are tab-separated lines. Byte strings that may hold tabs, line
// breaks or invalid UTF-8 are written in hexadecimal.
package main

import (
	"bytes"
	"encoding/base64"
	"encoding/hex"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"text/tabwriter"
	"time"
	"unicode/utf8"
)

var outDir string

func write(name string, lines []string) {
	data := strings.Join(lines, "\n") + "\n"
	if err := os.WriteFile(filepath.Join(outDir, name), []byte(data), 0o644); err != nil {
		panic(err)
	}
}

func h(s string) string {
	if s == "" {
		return "-"
	}
	return hex.EncodeToString([]byte(s))
}

var quoteInputs = []string{
	"", "plain", "with space", `"quoted"`, `back\slash`, "tab\there", "a\nb\r\n",
	"\a\b\f\v", "\x00\x01\x1f", "\x7f", "caf\u00e9", "日本語", "emoji \U0001F600",
	"\u00a0nbsp", "\u2028line sep", "\u200bzero width", "\ufeffbom", "\ufffd replacement",
	"\U000E0001 tag", "\U0010FFFF", "\ue000 private", "\u0301 combining", "\u00ad soft hyphen",
	"bad \xff byte", "\xc3", "\xc3\x28", "\xe2\x82", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80",
	"\xc0\xaf overlong", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "mixed \x80\u00e9\xfe",
	"%q and {}", "'single'", "\x1b[31mred\x1b[0m",
}

func quotes() {
	var lines []string
	for _, s := range quoteInputs {
		lines = append(lines, h(s)+"\t"+strconv.Quote(s))
	}
	write("quote.txt", lines)
	// Maximal ranges of code points that are kept as they are.
	var ranges []string
	start := -1
	for r := rune(0); r <= utf8.MaxRune+1; r++ {
		keep := r <= utf8.MaxRune && (r < 0xD800 || r > 0xDFFF) && strconv.IsPrint(r)
		if keep && start < 0 {
			start = int(r)
		}
		if !keep && start >= 0 {
			ranges = append(ranges, fmt.Sprintf("%x\t%x", start, int(r)-1))
			start = -1
		}
	}
	write("printable.txt", ranges)
}

var durations = []int64{
	0, 1, -1, 999, 1000, 1001, 1500, 999999, 1000000, 1500000, 123456789, 999999999,
	1000000000, 1000000001, 1500000000, 59999999999, 60000000000, 90000000000,
	300000000000, 3599999999999, 3600000000000, 3723000000000, -7384500000000,
	100 * 3600 * 1000000000, math.MaxInt64, math.MinInt64, math.MinInt64 + 1,
}

var durationInputs = []string{
	"0", "+0", "-0", "5s", "30s", "1478s", "-5s", "+5s", "-0s", "0s", "5.6s", "5.s", ".5s",
	"1.0s", "1.00s", "1.004s", "1.0040s", "100.00100s", "10ns", "11us", "12µs", "12μs",
	"13ms", "14s", "15m", "16h", "3h30m", "10.5s4m", "-2m3.4s", "1h2m3s4ms5us6ns",
	"39h9m14.425s", "52763797000ns", "0.3333333333333333333h", "9007199254740993ns",
	"9223372036854775807ns", "9223372036854775.807us", "9223372036s854ms775us807ns",
	"-9223372036854775808ns", "-9223372036854775807ns", "9223372036854775808ns",
	"-9223372036854775809ns", "0.100000000000000000000h", "0.830103483285477580700h",
	"", "3", "-", "s", ".", "-.", ".s", "+.s", "1d", "1.5x", "3000000h", "9223372036854775808ns",
	"9223372036854775807.9ns", "1h-5m", " 1s", "1s ", "1S", "1ns1", "1..5s", "5s\"", "\xff",
	"2 µs", "1e3s", "1_000s", "0x10s", "١s",
}

func durationsOut() {
	var lines []string
	for _, d := range durations {
		lines = append(lines, fmt.Sprintf("%d\t%s", d, time.Duration(d).String()))
	}
	write("duration_format.txt", lines)
	lines = nil
	for _, s := range durationInputs {
		d, err := time.ParseDuration(s)
		if err != nil {
			lines = append(lines, h(s)+"\terr\t"+err.Error())
		} else {
			lines = append(lines, fmt.Sprintf("%s\tok\t%d", h(s), int64(d)))
		}
	}
	write("duration_parse.txt", lines)
}

var times = []int64{
	0, 1, 999999999, 1000000000, 1769850900000000000, 1769850900250000000,
	1769850900123456789, 1769850900100000000, 1769850900000000001, -1, -1000000000,
	-1500000000, 951782400000000000, 4102444799999999999, -2208988800000000000,
	math.MaxInt64, math.MinInt64,
}

var timeInputs = []string{
	"2026-01-31T09:15:00Z", "2026-01-31T09:15:00.25Z", "2026-01-31T09:15:00,25Z",
	"2026-01-31T09:15:00.123456789Z", "2026-01-31T09:15:00.1234567891234Z",
	"2026-01-31T09:15:00+02:00", "2026-01-31T09:15:00-05:30", "2026-01-31T09:15:00.5-00:00",
	"2021-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z",
	"2024-02-29T12:00:00Z", "2026-01-31T9:15:00Z", "2026-01-31T23:59:59+23:59",
	"", "x", "2026", "2026-", "2026-1-31T09:15:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
	"2026-02-29T00:00:00Z", "2026-02-30T00:00:00Z", "2026-04-31T00:00:00Z", "2026-01-00T00:00:00Z",
	"2026-01-32T00:00:00Z", "2026-01-31 09:15:00Z", "2026-01-31t09:15:00Z", "2026-01-31T24:00:00Z",
	"2026-01-31T09:60:00Z", "2026-01-31T09:15:60Z", "2026-01-31T09:15:00z", "2026-01-31T09:15:00",
	"2026-01-31T09:15:00.Z", "2026-01-31T09:15:00.5", "2026-01-31T09:15:00+0200",
	"2026-01-31T09:15:00+02:0", "2026-01-31T09:15:00*02:00", "2026-01-31T09:15:00+ab:00",
	"2026-01-31T09:15:00Zjunk", "2026-01-31T09:15:00+02:00 ", "2a26-01-31T09:15:00Z",
	"20261-01-31T09:15:00Z", "2026-01-31T09:15Z", "2026-01-31T09:15:0Z", "2026-01-31T\xff",
	"2026-01-31T09:15:00.\"Z",
}

func timesOut() {
	var lines []string
	for _, ns := range times {
		t := time.Unix(0, ns).UTC()
		lines = append(lines, fmt.Sprintf("%d\t%s\t%s", ns, t.Format(time.RFC3339), t.Format(time.RFC3339Nano)))
	}
	write("rfc3339_format.txt", lines)
	lines = nil
	for _, s := range timeInputs {
		t, err := time.Parse(time.RFC3339, s)
		if err != nil {
			lines = append(lines, h(s)+"\terr\t"+err.Error())
		} else {
			lines = append(lines, fmt.Sprintf("%s\tok\t%d", h(s), t.UnixNano()))
		}
	}
	write("rfc3339_parse.txt", lines)
}

var base64Data = []string{"", "f", "fo", "foo", "foob", "fooba", "foobar", "\x00", "\xff\xfe\xfd", "\xfb\xff\xbf", "hello, world\n"}

var base64Inputs = []string{
	"", "Zg==", "Zm8=", "Zm9v", "Zg", "Zm8", "Zg=", "Zm9vYg==", "Zm9v\nYmFy", "Zm9v\r\nYmFy\n",
	"Zm9v YmFy", "Zm9vYmFy=", "Zm9vYmF", "Zm9vYmE", "Z", "Zm9vY", "=", "==", "Zg==Zg==",
	"Zg==\n", "Zg=\n=", "Zg=x", "+/+/", "-_-_", "Zh==", "Zm9=", "//8", "__8", "AA==AA", "Zg==\x00",
	"Zm\xff9v", "====",
}

func base64Out() {
	var lines []string
	for _, s := range base64Data {
		lines = append(lines, h(s)+"\t"+base64.StdEncoding.EncodeToString([]byte(s))+"\t"+
			base64.RawURLEncoding.EncodeToString([]byte(s)))
	}
	write("base64_encode.txt", lines)
	lines = nil
	for _, form := range []string{"std", "url"} {
		enc := base64.StdEncoding
		if form == "url" {
			enc = base64.RawURLEncoding
		}
		for _, s := range base64Inputs {
			b, err := enc.DecodeString(s)
			if err != nil {
				lines = append(lines, form+"\t"+h(s)+"\terr\t"+err.Error())
			} else {
				lines = append(lines, form+"\t"+h(s)+"\tok\t"+h(string(b)))
			}
		}
	}
	write("base64_decode.txt", lines)
}

type tableCase struct {
	minWidth, padding int
	writes            []string
}

var tableCases = []tableCase{
	{0, 2, []string{"ID\tKIND\tSTATUS\n1\tbrowser\tok\n22\tfolder\tfailed\n"}},
	{0, 2, []string{"a\tb\tc\n", "aaaa\tbbbb\n", "x\ty\tzzzzzz\tw\n"}},
	{0, 2, []string{"a\tb\n", "no tabs here\n", "longer cell\tx\n"}},
	{0, 2, []string{"\t\tempty first\nx\t\t\n\tmid\t\n"}},
	{0, 2, []string{"naïve\tcafé\n日本\tx\n", "\U0001F600\ty\n"}},
	{0, 2, []string{"trailing\t\n", "tab\t\n"}},
	{0, 2, []string{"no newline\tat end"}},
	{0, 2, []string{"one\ttwo\n", "three\tfour"}},
	{0, 2, []string{"v\vcell\n", "vv\vx\n"}},
	{0, 2, []string{"a\tb\n\fcc\tdd\n"}},
	{0, 2, []string{"\xff\tesc\xff\tx\n", "ab\tc\n"}},
	{0, 2, []string{"unterminated\xffescape\tx"}},
	{0, 2, []string{"bad\xfe\xfe\tx\n", "ok\ty\n"}},
	{0, 2, []string{"spl", "it\tcel", "ls\n", "abcdef\tg\n"}},
	{0, 2, []string{"1\t2\t3\n", "1\t2\n", "1\t2\t3\t4\n", "1\n", "11\t22\t33\n"}},
	{0, 2, []string{""}},
	{0, 2, []string{"\n\n\n"}},
	{5, 1, []string{"a\tbb\tccc\n", "dddddd\te\tf\n"}},
	{0, 0, []string{"a\tb\n", "cc\td\n"}},
}

func tablesOut() {
	var lines []string
	for _, c := range tableCases {
		var out bytes.Buffer
		w := tabwriter.NewWriter(&out, c.minWidth, 8, c.padding, ' ', 0)
		var in []string
		for _, s := range c.writes {
			if _, err := w.Write([]byte(s)); err != nil {
				panic(err)
			}
			in = append(in, h(s))
		}
		if err := w.Flush(); err != nil {
			panic(err)
		}
		lines = append(lines, fmt.Sprintf("%d\t%d\t%s\t%s", c.minWidth, c.padding, strings.Join(in, ","), h(out.String())))
	}
	write("table.txt", lines)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: golden OUTDIR")
		os.Exit(2)
	}
	outDir = os.Args[1]
	if err := os.MkdirAll(outDir, 0o755); err != nil {
		panic(err)
	}
	quotes()
	durationsOut()
	timesOut()
	base64Out()
	tablesOut()
}
