import { ShieldCheck } from 'lucide-react';
import { Fragment } from 'react';

const EMOJI = /(\u{1F7E2}|\u{1F7E1}|\u{1F534}|\u{1F6E1}\uFE0F?)/u;

/**
 * Shows a text of the table with its few emoji (status lights, shield) drawn as pictures, so
 * they look the same whether or not the system has an emoji font. The text itself is unchanged
 * and each picture is labelled with its character.
 */
export function RichText({ text }: { text: string }) {
  return (
    <>
      {text.split(EMOJI).map((part, index) => {
        // The blank after a picture is its margin.
        if (index % 2 === 0) return part ? <Fragment key={index}>{index ? part.replace(/^ /, '') : part}</Fragment> : null;
        if (part.startsWith('\u{1F6E1}')) {
          return <ShieldCheck key={index} className="emoji emoji-shield" role="img" aria-label={part} strokeWidth={2.4} />;
        }
        const colour = part === '\u{1F7E2}' ? 'green' : part === '\u{1F7E1}' ? 'yellow' : 'red';
        return <span key={index} className={`emoji emoji-dot is-${colour}`} role="img" aria-label={part} />;
      })}
    </>
  );
}
