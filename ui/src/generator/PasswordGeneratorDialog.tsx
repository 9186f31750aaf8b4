import type { Invoke } from '../bridge/commands';
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { Button } from '../components/Button';
import { SelectField, TextField } from '../components/fields';
import { errorText } from '../messages/errorText';
import {
  defaultPassphraseOptions,
  defaultPasswordOptions,
  passphraseConfig,
  passwordConfig,
  readGenerated,
  STRENGTH_LABELS,
  wholeNumberText,
  type GeneratedResult,
  type GeneratorMode,
  type PassphraseOptions,
  type PasswordOptions,
} from './options';

export interface GeneratorTarget {
  fieldKey: string;
  fieldLabel: string;
}

export interface PasswordGeneratorDialogProps {
  open: boolean;
  target: GeneratorTarget | null;
  onApply: (fieldKey: string, value: string) => void;
  onClose: () => void;
  onCopy: (value: string) => void;
  invoke: Invoke;
}

const CLASSES = [
  ['uppercase', 'minUppercase', '大写字母'],
  ['lowercase', 'minLowercase', '小写字母'],
  ['digits', 'minDigits', '数字'],
  ['symbols', 'minSymbols', '特殊符号'],
] as const;

const MASK = '••••••••••••••••';

function Check({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <label className="check-field">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

/**
 * Asks the back end for a random password or passphrase and fills it into one editor field
 * without saving. Stays mounted while the workspace is shown, so the options survive closing;
 * a result never does.
 */
export function PasswordGeneratorDialog({ open, target, onApply, onClose, onCopy, invoke }: PasswordGeneratorDialogProps) {
  const [mode, setMode] = useState<GeneratorMode>('password');
  const [password, setPassword] = useState<PasswordOptions>(defaultPasswordOptions);
  const [passphrase, setPassphrase] = useState<PassphraseOptions>(defaultPassphraseOptions);
  const [result, setResult] = useState<GeneratedResult | null>(null);
  const [shown, setShown] = useState(false);
  const [errorLine, setErrorLine] = useState('');
  const [generating, setGenerating] = useState(false);
  // Answers to a request made under other options (or before a reset) are dropped.
  const seq = useRef(0);
  const generatingRef = useRef(false);

  const dropResult = () => {
    seq.current += 1;
    setResult(null);
    setErrorLine('');
  };

  const targetKey = target?.fieldKey ?? null;
  // The latest generate(), for the opening effect: the dialog opens with a password already made.
  const generateNow = useRef<() => void>(() => {});
  useEffect(() => {
    dropResult();
    if (!open) {
      setShown(false);
      setGenerating(false);
      generatingRef.current = false;
      return;
    }
    generateNow.current();
  }, [open, targetKey]);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onClose]);

  if (!open) return null;

  const changePassword = (patch: Partial<PasswordOptions>) => {
    setPassword((current) => ({ ...current, ...patch }));
    dropResult();
  };
  const changePassphrase = (patch: Partial<PassphraseOptions>) => {
    setPassphrase((current) => ({ ...current, ...patch }));
    dropResult();
  };
  const switchMode = (next: GeneratorMode) => {
    setMode(next);
    dropResult();
  };

  async function generate() {
    if (generatingRef.current) return;
    generatingRef.current = true;
    const mine = ++seq.current;
    setGenerating(true);
    setErrorLine('');
    try {
      const answer =
        mode === 'password'
          ? await invoke('generate_secure_password', { config: passwordConfig(password) })
          : await invoke('generate_secure_passphrase', { config: passphraseConfig(passphrase) });
      if (mine !== seq.current) return;
      const generated = readGenerated(answer);
      if (!generated) throw new Error('');
      setResult(generated);
      setShown(false);
    } catch (error) {
      if (mine !== seq.current) return;
      setResult(null);
      const text = errorText(error).trim();
      setErrorLine(text || '生成失败，请检查配置后重试');
    } finally {
      generatingRef.current = false;
      setGenerating(false);
    }
  }

  generateNow.current = () => void generate();

  function submit(event: FormEvent) {
    event.preventDefault();
    if (target && result && !generating) {
      onApply(target.fieldKey, result.value);
      onClose();
      return;
    }
    void generate();
  }

  // Without a target there is no submit button, so Enter in a field would do nothing by itself.
  function enterWithoutTarget(event: KeyboardEvent<HTMLFormElement>) {
    if (target || event.key !== 'Enter' || !(event.target instanceof HTMLInputElement)) return;
    event.preventDefault();
    void generate();
  }

  const numberField = (label: string, value: string, onChange: (text: string) => void, extra: Record<string, unknown> = {}) => (
    <TextField
      label={label}
      type="text"
      inputMode="numeric"
      pattern="[0-9]*"
      autoComplete="off"
      spellCheck={false}
      value={value}
      onChange={(e) => onChange(wholeNumberText(e.target.value))}
      {...extra}
    />
  );

  return (
    <div className="modal-backdrop generator-backdrop" role="presentation">
      <form className="modal generator-modal" role="dialog" aria-modal="true" aria-label="密码和口令生成器" onSubmit={submit} onKeyDown={enterWithoutTarget} noValidate>
        <header className="generator-header">
          <div>
            <h2>密码和口令生成器</h2>
            <p className="muted">
              {target ? `生成结果仅填入「${target.fieldLabel}」，不会自动保存记录。` : '结果仅在当前窗口短暂保留，不保存生成历史。'}
            </p>
          </div>
          <Button variant="ghost" aria-label="关闭生成器" title="关闭生成器（Esc）" onClick={onClose}>
            关闭
          </Button>
        </header>

        <div className="generator-tabs" role="tablist" aria-label="生成模式">
          <button
            type="button"
            role="tab"
            aria-selected={mode === 'password'}
            className={mode === 'password' ? 'tab is-active' : 'tab'}
            title="切换到随机密码"
            onClick={() => switchMode('password')}
          >
            随机密码
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={mode === 'passphrase'}
            className={mode === 'passphrase' ? 'tab is-active' : 'tab'}
            title="切换到随机口令"
            onClick={() => switchMode('passphrase')}
          >
            随机口令
          </button>
        </div>

        <section className="generator-options" aria-label="生成设置">
          {mode === 'password' ? (
            <>
              {numberField('长度（8-256）', password.length, (length) => changePassword({ length }), { autoFocus: true })}
              {CLASSES.map(([flag, min, label]) => (
                <div className="generator-class" key={flag}>
                  <Check label={label} checked={password[flag]} onChange={(on) => changePassword({ [flag]: on })} />
                  <TextField
                    aria-label={`${label}最少数量`}
                    type="text"
                    inputMode="numeric"
                    pattern="[0-9]*"
                    autoComplete="off"
                    value={password[min]}
                    disabled={!password[flag]}
                    onChange={(e) => changePassword({ [min]: wholeNumberText(e.target.value) })}
                  />
                </div>
              ))}
              <Check label="排除容易混淆字符" checked={password.excludeAmbiguous} onChange={(on) => changePassword({ excludeAmbiguous: on })} />
              <Check label="禁止连续重复字符" checked={password.preventRepeated} onChange={(on) => changePassword({ preventRepeated: on })} />
              <Check label="禁止明显顺序字符" checked={password.preventSequential} onChange={(on) => changePassword({ preventSequential: on })} />
              <Check label="使用自定义特殊符号" checked={password.useCustomSymbols} onChange={(on) => changePassword({ useCustomSymbols: on })} />
              <TextField
                label="允许的特殊符号"
                maxLength={64}
                autoComplete="off"
                spellCheck={false}
                value={password.customSymbols}
                disabled={!password.useCustomSymbols}
                onChange={(e) => changePassword({ customSymbols: e.target.value })}
              />
            </>
          ) : (
            <>
              {numberField('单词数量（3-12）', passphrase.wordCount, (wordCount) => changePassphrase({ wordCount }), { autoFocus: true })}
              <TextField
                label="分隔符"
                maxLength={8}
                autoComplete="off"
                spellCheck={false}
                value={passphrase.separator}
                onChange={(e) => changePassphrase({ separator: e.target.value })}
              />
              <SelectField label="本地词库语言" value={passphrase.language} onChange={() => changePassphrase({ language: 'en' })}>
                <option value="en">English（本地）</option>
              </SelectField>
              <SelectField
                label="数字或符号位置"
                value={passphrase.affixPosition}
                onChange={(e) => changePassphrase({ affixPosition: e.target.value as PassphraseOptions['affixPosition'] })}
              >
                <option value="random">随机前缀或后缀</option>
                <option value="prefix">前缀</option>
                <option value="suffix">后缀</option>
              </SelectField>
              <Check
                label="每个单词首字母大写"
                checked={passphrase.capitalizeWords}
                onChange={(on) => changePassphrase(on ? { capitalizeWords: true, lowercaseWords: false } : { capitalizeWords: false })}
              />
              <Check
                label="全部小写"
                checked={passphrase.lowercaseWords}
                onChange={(on) => changePassphrase(on ? { lowercaseWords: true, capitalizeWords: false } : { lowercaseWords: false })}
              />
              <Check label="添加随机数字" checked={passphrase.addNumber} onChange={(on) => changePassphrase({ addNumber: on })} />
              <Check label="添加随机符号" checked={passphrase.addSymbol} onChange={(on) => changePassphrase({ addSymbol: on })} />
            </>
          )}
        </section>

        <section className="generator-result" aria-label="生成结果">
          <TextField
            label="生成结果"
            readOnly
            className="mono"
            autoComplete="off"
            spellCheck={false}
            value={result ? (shown ? result.value : MASK) : ''}
          />
          <div className="button-row">
            <Button
              disabled={!result}
              aria-label={shown ? '隐藏生成结果' : '显示生成结果'}
              title={shown ? '隐藏生成结果' : '显示生成结果'}
              onClick={() => setShown((on) => !on)}
            >
              {shown ? '隐藏' : '显示'}
            </Button>
            <Button disabled={!result} title="复制并按安全设置自动清理剪贴板" onClick={() => result && onCopy(result.value)}>
              复制
            </Button>
          </div>
          {result && (
            <p className={`generator-strength strength-${result.strength}`}>
              {`${STRENGTH_LABELS[result.strength] ?? result.strength} · 估算熵值 ${result.entropyBits.toFixed(1)} bits`}
            </p>
          )}
          {errorLine && (
            <p className="form-error" role="alert">
              {errorLine}
            </p>
          )}
        </section>

        <footer className="button-row">
          <Button title="取消并保留原字段内容" onClick={onClose}>
            取消
          </Button>
          <Button title="使用安全随机源重新生成" disabled={generating} onClick={() => void generate()}>
            {generating ? '生成中...' : result ? '重新生成' : '生成'}
          </Button>
          {target && (
            <Button type="submit" variant="primary" title="填入当前字段但不保存记录" disabled={!result || generating}>
              填入当前字段
            </Button>
          )}
        </footer>
      </form>
    </div>
  );
}
