// Command flag writes the expected results of the command-line flag parser:
// one JSON object per line with the arguments, the error text, the words
// left over, the values the flags took and everything the flag set printed
// (its message and its default usage text).
//
//	GO111MODULE=off go run tools/golden/flag/main.go > src/flag/testdata/parse.jsonl
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"os"
	"strings"
	"time"
)

type list []string

func (l *list) String() string     { return strings.Join(*l, ",") }
func (l *list) Set(s string) error { *l = append(*l, s); return nil }

// onOff is a boolean flag of its own kind that refuses "maybe".
type onOff struct{ on bool }

func (o *onOff) String() string   { return fmt.Sprint(o.on) }
func (o *onOff) IsBoolFlag() bool { return true }
func (o *onOff) Set(s string) error {
	switch s {
	case "true", "on":
		o.on = true
	case "false", "off":
		o.on = false
	default:
		return errors.New("want on or off")
	}
	return nil
}

type result struct {
	Args   []string `json:"args"`
	Err    string   `json:"err"`
	Help   bool     `json:"help"`
	Rest   []string `json:"rest"`
	V      bool     `json:"v"`
	JSON   bool     `json:"json"`
	Name   string   `json:"name"`
	N      int      `json:"n"`
	Wait   int64    `json:"wait"`
	Mount  []string `json:"mount"`
	Check  []string `json:"check"`
	Switch bool     `json:"switch"`
	Output string   `json:"output"`
}

func run(args []string) result {
	var out bytes.Buffer
	fs := flag.NewFlagSet("test", flag.ContinueOnError)
	fs.SetOutput(&out)
	r := result{Args: args, Mount: []string{}, Check: []string{}}
	fs.BoolVar(&r.V, "v", false, "verbose")
	fs.BoolVar(&r.JSON, "json", false, "print JSON\nover two lines")
	fs.StringVar(&r.Name, "name", "zelk", "the `label` to show")
	fs.IntVar(&r.N, "n", 0, "how many")
	var wait time.Duration
	fs.DurationVar(&wait, "wait", 1500*time.Millisecond, "how long to wait")
	var mounts list
	fs.Var(&mounts, "mount", "a folder to share (repeatable)")
	fs.Func("check", "a value that must not be bad", func(s string) error {
		if s == "bad" {
			return errors.New("bad is refused")
		}
		r.Check = append(r.Check, s)
		return nil
	})
	var sw onOff
	fs.Var(&sw, "switch", "on or off")
	err := fs.Parse(args)
	if err != nil {
		r.Err = err.Error()
		r.Help = errors.Is(err, flag.ErrHelp)
	}
	r.Rest = fs.Args()
	if r.Rest == nil {
		r.Rest = []string{}
	}
	r.Wait = int64(wait)
	r.Mount = append(r.Mount, mounts...)
	r.Switch = sw.on
	r.Output = out.String()
	return r
}

func main() {
	cases := [][]string{
		{},
		{"-v"},
		{"--v", "word"},
		{"-v=false", "-json=1"},
		{"-v", "false"},
		{"-v=maybe"},
		{"-json=T", "-v=F"},
		{"-name", "x", "rest", "-v"},
		{"--name=a=b"},
		{"-name="},
		{"-name"},
		{"-name", "-v"},
		{"-n", "0x1F"},
		{"-n=0o17"},
		{"-n=017"},
		{"-n=0b101"},
		{"-n=-1_000"},
		{"-n=1__0"},
		{"-n=_1"},
		{"-n=08"},
		{"-n=9223372036854775807"},
		{"-n=9223372036854775808"},
		{"-n=-9223372036854775809"},
		{"-n=abc"},
		{"-n="},
		{"-n=+5"},
		{"-wait=2m30s"},
		{"-wait", "10"},
		{"-wait=-1.5h"},
		{"-mount", "a", "--mount=b,c", "-mount", "a"},
		{"-check", "ok", "-check=bad"},
		{"-switch"},
		{"-switch=off"},
		{"-switch=maybe"},
		{"-nope"},
		{"--nope=1"},
		{"-h"},
		{"--help"},
		{"-help=1"},
		{"-", "-v"},
		{"--", "-v"},
		{"-v", "--", "--", "x"},
		{"---v"},
		{"-=x"},
		{"--=x"},
		{"-v", "", "-json"},
		{"word", "-v"},
	}
	enc := json.NewEncoder(os.Stdout)
	for _, c := range cases {
		if err := enc.Encode(run(c)); err != nil {
			panic(err)
		}
	}
}
